"""Checks of a built wheel, run by CTest.

  wheel_check.py contents WHEEL PLATFORM   what the wheel holds: tag, metadata, files,
                                           the machine of its native files, RECORD hashes
  wheel_check.py install WHEEL WORKDIR     installs it into fresh venvs and streams from the
                                           simulated module with nothing else on the paths
"""

import base64
import hashlib
import json
import os
import shutil
import subprocess
import sys
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from setup import machine_of  # noqa: E402  (the same reading of ELF and PE headers)

NATIVE = {
    "linux_x86_64": ["quelbrin/libquelbrin.so", "quelbrin/libwdapi1021.so",
                     "quelbrin/libquelbrin_remote.so"],
    "win32": ["quelbrin/QUELBRIN.dll", "quelbrin/sim/WDAPI1021.dll"],
    "win_amd64": ["quelbrin/QUELBRIN.dll", "quelbrin/sim/WDAPI1021.dll"],
}


def fail(message):
    print(f"wheel_check: {message}", file=sys.stderr)
    sys.exit(1)


def contents(wheel, platform):
    name = os.path.basename(wheel)
    parts = name[:-len(".whl")].split("-")
    if len(parts) != 5 or parts[0] != "quelbrin" or parts[2:] != ["py3", "none", platform]:
        fail(f"{name}: not quelbrin-VERSION-py3-none-{platform}.whl")
    version = parts[1]
    info = f"quelbrin-{version}.dist-info"
    sources = sorted(f"quelbrin/{f}" for f in os.listdir(os.path.join(HERE, "quelbrin"))
                     if f.endswith(".py"))
    expected = set(sources + NATIVE[platform] +
                   [f"{info}/{f}" for f in ("METADATA", "WHEEL", "RECORD", "top_level.txt")])
    with zipfile.ZipFile(wheel) as z:
        names = set(z.namelist())
        if names != expected:
            fail(f"{name}: lacks {sorted(expected - names)}, has extra {sorted(names - expected)}")
        meta = z.read(f"{info}/WHEEL").decode()
        for line in ("Root-Is-Purelib: false", f"Tag: py3-none-{platform}"):
            if line not in meta.splitlines():
                fail(f"{name}: WHEEL lacks '{line}':\n{meta}")
        metadata = z.read(f"{info}/METADATA").decode().splitlines()
        for line in ("Name: quelbrin", f"Version: {version}", "Requires-Python: >=3.8"):
            if line not in metadata:
                fail(f"{name}: METADATA lacks '{line}'")
        scratch = os.path.join(os.path.dirname(os.path.abspath(wheel)), "wheel_check_natives")
        shutil.rmtree(scratch, ignore_errors=True)
        for member in NATIVE[platform]:
            path = z.extract(member, scratch)
            if machine_of(path) != platform:
                fail(f"{name}: {member} is built for {machine_of(path)}, not {platform}")
        shutil.rmtree(scratch)
        for row in z.read(f"{info}/RECORD").decode().splitlines():
            path, digest, size = row.rsplit(",", 2)
            if path.endswith("RECORD"):
                continue
            data = z.read(path)
            algo, _, want = digest.partition("=")
            got = base64.urlsafe_b64encode(hashlib.new(algo, data).digest()).rstrip(b"=")
            if got.decode() != want or int(size) != len(data):
                fail(f"{name}: RECORD does not match {path}")
    print(f"{name}: {len(expected)} files, natives for {platform}, RECORD checked")


# Run in the venv, from an empty folder, with nothing pointing at the build.
PROGRAM = r"""
import json, os, sys
import quelbrin
from quelbrin import CountSelect
package = os.path.dirname(quelbrin.__file__)
assert package.startswith(sys.prefix), (package, sys.prefix)
with quelbrin.open() as lib:
    assert os.path.dirname(lib.path) == package, lib.path
    kit = list(lib.kit)
    m = lib.wait_for_module(0, timeout=5)
    with m.start(20000, count_select=CountSelect.COUNT1) as acq:
        blocks = list(acq.stream(frames=True))
    frames = [tuple(int(v) for v in f) for b in blocks for f in b]
    kind = type(blocks[0]).__name__
    shape = [list(b.shape) for b in blocks if hasattr(b, "shape")][:1]
import quelbrin.remote
remote = os.path.dirname(quelbrin.remote._load()._name)
print(json.dumps({"numpy": quelbrin.HAVE_NUMPY, "kind": kind, "shape": shape,
                  "frames": len(frames), "ch1": [f[1] for f in frames], "kit": kit,
                  "remote": remote == package}))
"""


def install(wheel, workdir):
    shutil.rmtree(workdir, ignore_errors=True)
    os.makedirs(workdir)
    env = {k: v for k, v in os.environ.items()
           if k not in ("QUELBRIN_LIBRARY", "QSIM_LIBRARY", "LD_LIBRARY_PATH", "PYTHONPATH")}
    env["QUELBRIN_SIM"] = ""  # the default module: channel 1 counts
    # A venv of its own (NumPy absent: samples as array('i')), and one that sees the
    # system's site-packages for NumPy only: nothing of quelbrin is installed there.
    for kind, options in (("plain", []), ("numpy", ["--system-site-packages"])):
        venv = os.path.join(workdir, kind)
        subprocess.run([sys.executable, "-m", "venv", *options, venv], check=True)
        python = os.path.join(venv, "bin", "python")
        subprocess.run([python, "-m", "pip", "install", "--no-index", "--no-cache-dir",
                        "--quiet", "--disable-pip-version-check", os.path.abspath(wheel)],
                       check=True, env=env)
        empty = os.path.join(workdir, f"{kind}-cwd")
        os.makedirs(empty)
        run = subprocess.run([python, "-c", PROGRAM], cwd=empty, env=env, timeout=120,
                             capture_output=True, text=True)
        if run.returncode != 0:
            fail(f"{kind} venv: the stream failed:\n{run.stdout}{run.stderr}")
        out = json.loads(run.stdout)
        if out["numpy"] != (kind == "numpy"):
            fail(f"{kind} venv: NumPy {'missing' if kind == 'numpy' else 'present'}")
        if out["kit"][0] != "simulated" or out["kit"][2] is not True:
            fail(f"{kind} venv: the bundled kit says it is {out['kit']}, not simulated")
        if out["frames"] != 20000:
            fail(f"{kind} venv: {out['frames']} frames, not 20000")
        first = out["ch1"][0]
        if out["ch1"] != [(first + i) % 65536 for i in range(20000)]:
            fail(f"{kind} venv: channel 1 is not the counter, frames misaligned or lost")
        if not out["remote"]:
            fail(f"{kind} venv: quelbrin.remote did not load the wheel's libquelbrin_remote.so")
        if kind == "numpy" and (out["kind"] != "ndarray" or out["shape"][0][1] != 2):
            fail(f"numpy venv: frames are {out['kind']} {out['shape']}, not (N, 2) arrays")
        print(f"{kind} venv: 20000 frames as {out['kind']}, counter in order, the remote "
              "reader loaded from the wheel")


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "contents":
        contents(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 4 and sys.argv[1] == "install":
        install(sys.argv[2], sys.argv[3])
    else:
        fail(__doc__)
