#!/usr/bin/env python3
"""Checks every capture's metadata against tools/quelbrin/capture-metadata.schema.json.

Runs quelbrin acquire for captures of every kind (each format, split parts, a WAV's
LIST/INFO copy, standard output with --meta, losses, a start that never came, a failed
write, several modules started and triggered together, an HDF5 file's module groups, a
calibration with names and notes in each format), then
validates each metadata text with the jsonschema package. With LIVE_FOLDER, the live
view's Record captures kept there (by the scope tests) are checked the same way.
Usage: check_metadata_schema.py QUELBRIN SCHEMA WORK_FOLDER [LIVE_FOLDER]
"""
import glob
import json
import os
import struct
import subprocess
import sys

import h5py
import jsonschema

COUNTERS = "id=0,ch0=counter,ch1=counter"
# Rising edges through 40000 every 1,000 frames from frame 1,000.
SQUARE = "id=0,ch0=square:100:20000,ch1=counter"


def run(tool, args, sim=COUNTERS, shell_prefix=None):
    env = dict(os.environ, QUELBRIN_SIM=sim)
    command = [tool, "acquire", "-q"] + args
    if shell_prefix:
        command = ["/bin/sh", "-c", shell_prefix + ' exec "$0" "$@"'] + command
    done = subprocess.run(command, env=env, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, timeout=120, check=False)
    return done.returncode


def wav_comment(path):
    """The ICMT text of a WAV file's LIST/INFO chunk, or None."""
    data = open(path, "rb").read()
    at = 12
    while at + 8 <= len(data):
        kind, size = data[at:at + 4], struct.unpack("<I", data[at + 4:at + 8])[0]
        body = at + 8
        if kind == b"LIST" and data[body:body + 4] == b"INFO":
            sub = body + 4
            while sub + 8 <= body + size:
                sub_kind = data[sub:sub + 4]
                length = struct.unpack("<I", data[sub + 4:sub + 8])[0]
                if sub_kind == b"ICMT":
                    return data[sub + 8:sub + 8 + length].rstrip(b"\0").decode()
                sub += 8 + length + (length & 1)
        at = body + size + (size & 1)
    return None


# The live view's captures the scope tests keep: every format, an unplug, a full disk.
LIVE_CAPTURES = ["live-csv.csv", "live-raw.raw", "live-wav.wav", "live-hdf5.h5",
                 "live-unplugged.wav", "live-full.wav"]


def metadata_texts(folder, pattern):
    """Every metadata text of the captures in `folder` whose names match `pattern`."""
    texts = {}
    for path in glob.glob(os.path.join(folder, pattern + ".json")):
        texts[path] = open(path).read()
    for path in glob.glob(os.path.join(folder, pattern + ".wav")):
        comment = wav_comment(path)
        if comment is not None:
            texts[path + " (ICMT)"] = comment
    for path in glob.glob(os.path.join(folder, pattern + ".h5")):
        with h5py.File(path, "r") as f:
            for name, group in f["modules"].items():
                texts["%s /modules/%s" % (path, name)] = group.attrs["metadata"]
    return texts


def main():
    tool, schema_path, work = sys.argv[1:4]
    live = os.path.abspath(sys.argv[4]) if len(sys.argv) > 4 else None
    os.makedirs(work, exist_ok=True)
    os.chdir(work)
    for old in glob.glob("m_*"):
        os.remove(old)
    schema = json.load(open(schema_path))
    jsonschema.Draft202012Validator.check_schema(schema)
    validator = jsonschema.Draft202012Validator(schema)

    # (arguments, QUELBRIN_SIM, exit code, shell prefix)
    cases = [
        (["--samples", "2000", "-o", "m_plain.wav", "--clock", "3:6:1",
          "--threshold", "40000:100", "--input-type", "1:0"], COUNTERS, 0, None),
        (["--samples", "5", "--count", "10", "-o", "m_counted.raw"], COUNTERS, 0, None),
        (["--samples", "3", "--time", "--rate", "100000", "-o", "m_timed.csv"],
         COUNTERS, 0, None),
        (["--samples", "50000", "--rate", "48000", "-c", "1", "-o", "m_declared.wav"],
         "id=0,rate=48000,ch0=counter,ch1=counter", 0, None),
        (["--samples", "30000", "--split", "16KiB", "-o", "m_split.raw"], COUNTERS, 0, None),
        (["--samples", "10", "--meta", "m_stdout.json", "-o", "-"], COUNTERS, 0, None),
        (["--samples", "2200000", "--throttle", "500", "--allow-overrun", "-o", "m_lossy.raw"],
         "id=0,rate=10000000,ch0=counter,ch1=counter", 0, None),
        (["--option", "1", "--start-timeout", "0.1", "-o", "m_never.csv"], COUNTERS, 6, None),
        (["--samples", "1000000", "-o", "m_full.wav"], COUNTERS, 5,
         "trap '' XFSZ; ulimit -f 200 &&"),
        (["--id", "0,3", "--option", "1", "--trigger", "--samples", "2000", "-o", "m_group.raw"],
         COUNTERS + ";id=3,ch0=counter,ch1=counter", 0, None),
        (["--id", "0,3", "--samples", "2000", "-o", "m_group.h5"],
         COUNTERS + ";id=3,ch0=counter,ch1=counter", 0, None),
    ]
    # Triggered recordings: an event file of every format, one cut short by the end of
    # the recording, with a pre-trigger shorter than asked.
    for extension in ("csv", "raw", "wav", "h5"):
        cases.append((["--when", "ch0:rising:40000", "--pre", "100", "--post", "300",
                       "--events", "2", "-o", "m_event." + extension], SQUARE, 0, None))
    cases.append((["--when", "ch0:rising:40000", "--pre", "20ms", "--post", "1s",
                   "--samples", "3000", "-o", "m_event_cut.raw"], SQUARE, 0, None))
    # A calibration of both kinds (a table, a line), names and notes, in every format.
    rig = {"modules": {"0": {
        "ch0": {"name": "temperature", "unit": "degC", "gain": 0.001,
                "table": [[0, -40], [30, 20], [65.535, 150]], "input_type": 1},
        "ch1": {"name": "flow"}}}}
    with open("rig_labels.json", "w") as f:
        json.dump(rig, f)
    # The file itself, against the calibration's own schema.
    rig_schema = json.load(open(os.path.join(os.path.dirname(schema_path),
                                             "calibration.schema.json")))
    jsonschema.Draft202012Validator.check_schema(rig_schema)
    for error in jsonschema.Draft202012Validator(rig_schema).iter_errors(rig):
        print("FAIL: rig_labels.json: %s at %s" % (error.message, list(error.absolute_path)))
        return 1
    for extension in ("csv", "wav", "h5"):
        cases.append((["--samples", "100", "-o", "m_labelled." + extension,
                       "--calibration", "rig_labels.json", "--input-type", "1:0",
                       "--scale", "ch1=2:-1:L/min", "--note", "one", "--note", "two",
                       "--operator", "J. Doe"], COUNTERS, 0, None))
    failures = 0
    for args, sim, expected, prefix in cases:
        code = run(tool, args, sim, prefix)
        if code != expected:
            print("FAIL: %s exited %d, expected %d" % (" ".join(args), code, expected))
            failures += 1
    texts = metadata_texts(".", "m_*")
    for name, text in texts.items():
        meta = json.loads(text)
        if "m_labelled" in name and (meta["notes"] != ["one", "two"] or
                                     meta["calibration"][1]["unit"] != "L/min" or
                                     meta["channel_names"] != ["temperature", "flow"]):
            print("FAIL: %s: the labels given are not all there" % name)
            failures += 1
    if len(texts) < 20:
        print("FAIL: only %d metadata texts: %s" % (len(texts), sorted(texts)))
        failures += 1
    if live:
        for name in LIVE_CAPTURES:
            if not os.path.exists(os.path.join(live, name)):
                print("FAIL: the live view's capture %s is missing in %s" % (name, live))
                failures += 1
        texts.update(metadata_texts(live, "live-*"))
    for name, text in sorted(texts.items()):
        errors = list(validator.iter_errors(json.loads(text)))
        for error in errors:
            print("FAIL: %s: %s at %s" % (name, error.message, list(error.absolute_path)))
        failures += len(errors)
        # A finished capture says which kit served its module: here the simulated one.
        meta = json.loads(text)
        if "m_event" in name and meta.get("event") is None:
            print("FAIL: %s: an event file without its event" % name)
            failures += 1
        kit = meta.get("kit")
        if meta.get("complete") and (not kit or kit.get("name") != "simulated" or
                                     kit.get("simulated") is not True):
            print("FAIL: %s: the kit is %s, not the simulated kit saying so" % (name, kit))
            failures += 1
        elif not errors:
            print("ok: " + name)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
