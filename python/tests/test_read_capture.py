"""read_capture against captures the tool just wrote: every format holds the simulated
module's counter complete and in order, with its metadata; an HDF5 capture can be followed
while it is written, and one whose writer was killed still opens with what was flushed.

QUELBRIN_TOOL names the quelbrin program (default: the native build of this tree).
"""

from __future__ import annotations

import json
import os
import signal
import subprocess
import time

import pytest

import quelbrin

np = pytest.importorskip("numpy")

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
TOOL = os.path.abspath(os.environ.get(
    "QUELBRIN_TOOL", os.path.join(ROOT, "build", "native", "bin", "quelbrin")))
COUNTERS = "id=3,ch0=counter,ch1=counter"

pytestmark = pytest.mark.skipif(not os.path.isfile(TOOL), reason=f"no tool at {TOOL}")


def tool_env(sim: str = COUNTERS) -> dict:
    return {**os.environ, "QUELBRIN_SIM": sim}


def acquire(*args: str, sim: str = COUNTERS) -> subprocess.CompletedProcess:
    return subprocess.run([TOOL, "acquire", "-q", *args], env=tool_env(sim),
                          capture_output=True, text=True, timeout=120)


def counter_prefix(samples) -> bool:
    """Every channel holds the counter from 0 for as long as it goes."""
    expected = (np.arange(samples.shape[1]) % 65536).astype(np.uint16)
    return all(np.array_equal(row, expected) for row in samples)


def h5py_or_skip():
    return pytest.importorskip("h5py")


@pytest.mark.parametrize("name,extra", [
    ("c.csv", []), ("c.raw", []), ("c.wav", []), ("c.h5", []), ("c.h5", ["--compress"]),
    ("one.csv", ["--channels", "1"]), ("one.h5", ["--channels", "1"]),
])
def test_every_format_reads_back_the_counter_complete(tmp_path, name, extra):
    if name.endswith(".h5"):
        h5py_or_skip()
    path = str(tmp_path / name)
    r = acquire("--samples", "150000", "-o", path, *extra)
    assert r.returncode == 0, r.stderr
    capture = quelbrin.read_capture(path)
    assert len(capture) == 1
    module = capture.modules[0]
    assert module.frames == 150000
    assert module.channels == (1 if "--channels" in extra else 2)
    assert module.samples.dtype == np.uint16
    assert counter_prefix(module.samples)
    assert module.loss_events == []
    assert module.rate == 100000
    assert module.id == 3
    assert capture[3] is module


SEVERAL = "id=2,ch0=counter,ch1=counter;id=9,ch0=counter,ch1=counter"


@pytest.mark.parametrize("name,extra", [
    ("s.csv", []), ("s.raw", []), ("s.wav", []), ("s.h5", []),
    # 60,000 frames of 4 bytes in parts of at most 100,000 bytes: three per module.
    ("parts.raw", ["--split", "100000B"]),
])
def test_several_modules_read_back_each_complete_with_its_metadata(tmp_path, name, extra):
    if name.endswith(".h5"):
        h5py_or_skip()
    path = str(tmp_path / name)
    r = acquire("--id", "2,9", "--samples", "60000", "-o", path, *extra, sim=SEVERAL)
    assert r.returncode == 0, r.stderr
    capture = quelbrin.read_capture(path)
    assert [m.id for m in capture] == [2, 9]
    for module in capture:
        assert module.frames == 60000
        assert counter_prefix(module.samples)
        assert module.rate == 100000
        if extra:
            assert len(module.files) == 3
            assert [p["first_frame"] for p in module.parts] == [0, 25000, 50000]
        group = module.metadata["group"]
        assert group["modules"] == [2, 9]
        assert group["start_spread"] >= 0


SCHEMA = os.path.join(ROOT, "tools", "quelbrin", "capture-metadata.schema.json")


@pytest.mark.parametrize("name", ["m.csv", "m.raw", "m.wav", "m.h5"])
def test_metadata_has_the_side_files_flat_shape_in_every_format(tmp_path, name):
    if name.endswith(".h5"):
        h5py_or_skip()
    path = str(tmp_path / name)
    r = acquire("--samples", "5000", "-o", path)
    assert r.returncode == 0, r.stderr
    metadata = quelbrin.read_capture(path)[3].metadata
    with open(SCHEMA) as f:
        required = json.load(f)["required"]
    assert set(required) <= set(metadata), sorted(set(required) - set(metadata))
    assert metadata["module"] == {"id": 3}
    assert metadata["format"] == ("hdf5" if name.endswith(".h5") else name[2:])
    assert metadata["samples_per_channel"] == 5000
    assert metadata["complete"] is True
    # Code written for HDF5's former nesting still finds the same fields.
    assert metadata["metadata"]["group"] == metadata["group"]


def test_a_loss_reads_back_with_the_samples_that_show_it(tmp_path):
    path = str(tmp_path / "lossy.raw")
    # Past the 2,097,152 samples a ring holds, read too slowly: an overrun inside the file.
    r = acquire("--samples", "2200000", "--throttle", "500", "--allow-overrun", "-o", path,
                sim="id=3,rate=10000000,ch0=counter,ch1=counter")
    assert r.returncode == 0, r.stderr
    module = quelbrin.read_capture(path)[3]
    assert module.loss_events, module.metadata["losses"]
    assert not counter_prefix(module.samples)
    # One range per channel, holding where the counter first jumps.
    expected = (np.arange(module.frames) % 65536).astype(np.uint16)
    assert sorted(r.channel for r in module.loss_ranges) == [0, 1], module.loss_ranges
    for r in module.loss_ranges:
        gap = int(np.argmax(module.samples[r.channel] != expected))
        assert r.first <= gap <= r.last, (r, gap)
        assert r.later_undetectable
    assert module.loss_events == [(r.channel, r.first) for r in module.loss_ranges]


def test_losses_written_before_they_had_ranges_read_as_one_frame(tmp_path):
    h5py = h5py_or_skip()
    raw, h5 = str(tmp_path / "old.raw"), str(tmp_path / "old.h5")
    for path in (raw, h5):
        r = acquire("--samples", "1000", "--count", "2000", "-o", path)
        assert r.returncode == 0, r.stderr
    # A side file and an HDF5 loss table as earlier versions wrote them.
    with open(raw + ".json") as f:
        meta = json.load(f)
    meta["losses"] = [{"kind": "overrun", "channel": 1, "frame": 700, "samples": None,
                       "ring_full": True}]
    with open(raw + ".json", "w") as f:
        json.dump(meta, f)
    with h5py.File(h5, "r+") as f:
        del f["modules/03/loss_events"]
        f["modules/03"].create_dataset("loss_events", data=np.array([[0, 400]], np.uint64))
    assert quelbrin.read_capture(raw)[3].loss_ranges == [quelbrin.LossRange(1, 700, 700, False)]
    assert quelbrin.read_capture(h5)[3].loss_ranges == [quelbrin.LossRange(0, 400, 400, False)]
    assert quelbrin.read_capture(h5)[3].loss_events == [(0, 400)]


def test_hdf5_capture_carries_its_metadata_as_attributes(tmp_path):
    h5py = h5py_or_skip()
    path = str(tmp_path / "meta.h5")
    r = acquire("--samples", "20000", "-o", path)
    assert r.returncode == 0, r.stderr
    with h5py.File(path, "r") as f:
        assert f.attrs["tool"].startswith("quelbrin ")
        assert {"library", "host", "created"} <= set(f.attrs)
        group = f["modules/03"]
        assert bool(group.attrs["complete"])
        assert group.attrs["samples_per_channel"] == 20000
        assert group["ch0"].dtype == np.uint16
        assert group["ch0"].maxshape == (None,)
        assert group["loss_events"].shape == (0, 4)
    capture = quelbrin.read_capture(path)
    assert capture.metadata["tool"].startswith("quelbrin ")
    assert capture[3].metadata["complete"] is True


def poll(check, seconds: float = 60.0):
    """The first true value of check(), tried until `seconds` pass; the limit only catches
    a hang, so a loaded machine gives the same verdict as a quiet one."""
    deadline = time.monotonic() + seconds
    while True:
        value = check()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(0.05)


def swmr_frames(h5py, path: str):
    """Module 3's channel-0 length as a reader sees the capture being written (None until
    the writer has switched the file to reader mode)."""
    try:
        with h5py.File(path, "r", libver="latest", swmr=True) as f:
            return f["modules/03/ch0"].shape[0]
    except (OSError, KeyError):
        return None


def test_hdf5_capture_is_followed_while_written_and_survives_a_kill(tmp_path):
    h5py = h5py_or_skip()
    path = str(tmp_path / "follow.h5")
    run = subprocess.Popen([TOOL, "acquire", "-q", "--duration", "30", "-o", path],
                           env=tool_env(), stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE)
    try:
        assert poll(lambda: swmr_frames(h5py, path) is not None)
        with h5py.File(path, "r", libver="latest", swmr=True) as f:
            data = f["modules/03/ch0"]

            def frames() -> int:
                data.refresh()
                return data.shape[0]

            # What a reader sees grows while it reads: samples, then more samples.
            first = poll(frames)
            assert first > 0
            assert poll(lambda: frames() > first)
            later = frames()
            assert bool(f["modules/03"].attrs["complete"]) is False
    finally:
        run.send_signal(signal.SIGKILL)
        run.wait(timeout=30)
    capture = quelbrin.read_capture(path)
    module = capture[3]
    assert module.frames >= later
    assert counter_prefix(module.samples)


def test_hdf5_capture_ended_by_ctrl_c_is_complete(tmp_path):
    h5py = h5py_or_skip()
    path = str(tmp_path / "interrupted.h5")
    run = subprocess.Popen([TOOL, "acquire", "-q", "-o", path], env=tool_env(),
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    # Interrupted once samples have reached the file, so that the capture holds some.
    written = poll(lambda: swmr_frames(h5py, path))
    run.send_signal(signal.SIGINT)
    _, err = run.communicate(timeout=60)
    assert written, err
    assert run.returncode == 0, err
    with h5py.File(path, "r") as f:  # opens without reader mode: closed cleanly
        group = f["modules/03"]
        assert bool(group.attrs["complete"])
        frames = group.attrs["samples_per_channel"]
        assert frames == group["ch0"].shape[0] == group["ch1"].shape[0] >= written


def test_names_that_are_no_capture_are_refused(tmp_path):
    with pytest.raises(FileNotFoundError):
        quelbrin.read_capture(str(tmp_path / "missing.raw"))
    with pytest.raises(quelbrin.CaptureError):
        quelbrin.read_capture(str(tmp_path / "capture.mp3"))
    (tmp_path / "junk.wav").write_bytes(b"RIFX" + bytes(40))
    with pytest.raises(quelbrin.CaptureError):
        quelbrin.read_capture(str(tmp_path / "junk.wav"))
