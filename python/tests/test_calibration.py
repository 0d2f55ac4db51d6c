"""Physical units: Calibration keeps the tool's rules (each bad entry the tool refuses with
exit 2 raises CalibrationError here), and captures made with a calibration and notes read
back in their units, from every format, in h5py and in read_capture(units=True).

QUELBRIN_TOOL names the quelbrin program (default: the native build of this tree).
"""

from __future__ import annotations

import json
import os

import pytest

import quelbrin
from quelbrin import Calibration, CalibrationError, ChannelScale
from test_read_capture import TOOL, acquire

np = pytest.importorskip("numpy")

needs_tool = pytest.mark.skipif(not os.path.isfile(TOOL), reason=f"no tool at {TOOL}")


def rig(ch0: dict, ch1: dict = None) -> str:
    module = {"ch0": ch0}
    if ch1 is not None:
        module["ch1"] = ch1
    return json.dumps({"modules": {"3": module}})


def test_a_table_is_linear_between_points_and_held_at_its_ends():
    scale = ChannelScale(0.5, 0, "degC", [(0, 0), (10, 100), (20, 120)])
    counts = np.array([-4, 0, 10, 20, 30, 40, 60])
    assert scale.values(counts).tolist() == [0, 0, 50, 100, 110, 120, 120]
    assert ChannelScale(0.000305, -10, "V").value(65535) == pytest.approx(9.988175)


# Each is refused by the tool (exit 2) and by Calibration, naming the entry.
BAD = [
    (rig({"unit": "V", "gain": 0}), "gain of 0"),
    (rig({"unit": "V", "gian": 2}), "unknown key 'gian'"),
    (rig({"gain": 2}), "needs its 'unit'"),
    (rig({"unit": "V", "table": [[0, 1], [5, 2], [5, 3]]}), "point 3 of 'table'"),
    (rig({"unit": "V", "table": [[0, 1]]}), "2 to 64 points"),
    (rig({"unit": "V", "input_type": 2}), "'input_type' must be 0 or 1"),
    (rig({"name": "a,b"}), "a channel's name"),
    (rig({"unit": "V", "offset": "1"}), "'offset' must be a number"),
    ('{"modules": {"3": {"ch0": {"unit": "V", "gain": NaN}}}}', "NaN"),
    ('{"modules": {"3": {"ch0": {"unit": "V", "gain": Infinity}}}}', "Infinity"),
    ('{"modules": {"16": {}}}', 'module "16"'),
    ('{"modules": {"3": {"ch0": {}, "ch0": {}}}}', "given twice"),
    ('{"modules": {"3": {"ch2": {}}}}', "unknown key 'ch2'"),
]


@pytest.mark.parametrize("text,message", BAD)
def test_bad_entries_raise_calibration_error_naming_them(text, message):
    with pytest.raises(CalibrationError, match=message.replace("(", r"\(")):
        Calibration.parse(text, 3, origin="rig.json")


@needs_tool
def test_the_tool_refuses_what_calibration_refuses(tmp_path):
    path = str(tmp_path / "rig.json")
    for text, _ in BAD:
        with open(path, "w") as f:
            f.write(text)
        r = acquire("-n", "1", "-i", "3", "--calibration", path, "-o", str(tmp_path / "x.csv"))
        assert r.returncode == 2, (text, r.stderr)
        assert path in r.stderr


GOOD = rig({"name": "pressure", "unit": "V", "gain": 0.000305, "offset": -10},
           {"name": "oven", "unit": "degC", "gain": 2,
            "table": [[0, -40], [4, 0], [10, 300]]})


@needs_tool
@pytest.mark.parametrize("name", ["u.csv", "u.raw", "u.wav", "u.h5"])
def test_every_format_reads_back_in_its_units_with_names_and_notes(tmp_path, name):
    if name.endswith(".h5"):
        pytest.importorskip("h5py")
    calibration = str(tmp_path / "rig.json")
    with open(calibration, "w") as f:
        f.write(GOOD)
    path = str(tmp_path / name)
    r = acquire("-n", "8", "-i", "3", "--calibration", calibration, "-o", path,
                "--note", "bench 2", "--operator", "J. Doe")
    assert r.returncode == 0, r.stderr
    counts = quelbrin.read_capture(path)[3]
    assert counts.samples.dtype == np.uint16 and counts.units == ("counts", "counts")
    module = quelbrin.read_capture(path, units=True)[3]
    assert module.units == ("V", "degC")
    assert module.names == ("pressure", "oven")
    frames = np.arange(8)
    assert module.samples[0] == pytest.approx(0.000305 * frames - 10)
    # 2 x count through the table: -40 at 0, 0 at 4, 300 from 10 on.
    assert module.samples[1] == pytest.approx([-40, -20, 0, 100, 200, 300, 300, 300])
    assert module.metadata["notes"] == ["bench 2"]
    assert module.metadata["operator"] == "J. Doe"
    # The tool's own --units values are the ones Python computes.
    if name.endswith(".csv"):
        r = acquire("-n", "8", "-i", "3", "--calibration", calibration, "--units")
        rows = [line.split(",") for line in r.stdout.splitlines()]
        assert rows[0] == ["ch0 pressure [V]", "ch1 oven [degC]"]
        assert np.array(rows[1:], dtype=float).T == pytest.approx(module.samples)


@needs_tool
def test_h5py_sees_units_gain_offset_and_names_on_each_channel(tmp_path):
    h5py = pytest.importorskip("h5py")
    path = str(tmp_path / "h.h5")
    r = acquire("-n", "4", "-i", "3", "--scale", "ch0=0.000305:-10:V", "--name",
                "ch1=flow", "-o", path, "--note", "a", "--note", "b")
    assert r.returncode == 0, r.stderr
    with h5py.File(path, "r") as f:
        group = f["modules/03"]
        ch0, ch1 = group["ch0"].attrs, group["ch1"].attrs
        assert (ch0["units"], ch0["gain"], ch0["offset"]) == ("V", 0.000305, -10)
        assert bool(ch0["calibrated"]) and "name" not in ch0
        volts = group["ch0"][:] * ch0["gain"] + ch0["offset"]
        assert volts == pytest.approx(0.000305 * np.arange(4) - 10)
        assert (ch1["units"], ch1["gain"], ch1["offset"], ch1["name"]) == \
            ("counts", 1, 0, "flow")
        assert not bool(ch1["calibrated"])
        assert list(group.attrs["notes"]) == ["a", "b"]


@needs_tool
def test_a_capture_without_calibration_says_so_and_stays_in_counts(tmp_path):
    path = str(tmp_path / "plain.raw")
    assert acquire("-n", "4", "-i", "3", "-o", path).returncode == 0
    module = quelbrin.read_capture(path, units=True)[3]
    assert module.metadata["calibration"] is None
    assert module.samples.dtype == np.uint16
    assert module.units == ("counts", "counts") and module.names == (None, None)


@needs_tool
def test_a_csv_of_values_reads_only_in_units(tmp_path):
    path = str(tmp_path / "v.csv")
    assert acquire("-n", "4", "-i", "3", "--scale", "ch1=2:1:mA", "--units",
                   "-o", path).returncode == 0
    with pytest.raises(quelbrin.CaptureError, match="units=True"):
        quelbrin.read_capture(path)
    os.remove(path + ".json")  # the header alone names the units
    module = quelbrin.read_capture(path, units=True).modules[0]
    assert module.units == ("counts", "mA")
    assert module.samples.tolist() == [[0, 1, 2, 3], [1, 3, 5, 7]]


def test_live_frames_become_values(module, sim, tmp_path):
    m, handle = module
    path = tmp_path / "rig.json"
    path.write_text(GOOD.replace('"3"', '"0"'))
    cal = Calibration.from_file(str(path), m)  # the module itself names its entry
    with m.start():
        sim.advance(handle, 6)
        frames = m.read_frames(6)
    values = cal.values(frames)
    assert values.shape == (6, 2)
    assert values[:, 0] == pytest.approx(0.000305 * np.arange(6) - 10)
    assert values[:, 1] == pytest.approx([-40, -20, 0, 100, 200, 300])
