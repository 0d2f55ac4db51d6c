#!/usr/bin/env python3
"""The Windows package as a new user meets it.

Builds the package, unpacks its zip into an empty folder and, under Wine with only the
package's own folders on the path: lists the modules and records two seconds to WAV with
quelbrin.exe, builds the C example and the C++ wrapper's example with the README's MinGW
lines against the package alone and runs it, runs the prebuilt example,
compiles the C# example against the package's binding; checks that no binary carries debug
sections, that the symbols archive holds the matching .debug file of each (debug link name,
CRC and build ID), and the checksum file.
"""
import argparse
import glob
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import wave
import zipfile
import zlib

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL: " + what, file=sys.stderr)
    return condition


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, **kw)


def unpack(archive, into, name):
    os.makedirs(into)
    with zipfile.ZipFile(archive) as z:
        tops = {n.split("/", 1)[0] for n in z.namelist()}
        check(tops == {name}, f"{os.path.basename(archive)} holds one folder {name}, not {sorted(tops)}")
        z.extractall(into)
    return os.path.join(into, name)


def files_under(root):
    out = []
    for d, _, names in os.walk(root):
        for n in names:
            out.append(os.path.relpath(os.path.join(d, n), root).replace(os.sep, "/"))
    return sorted(out)


def sections(objdump, path):
    text = run([objdump, "-h", path]).stdout
    return re.findall(r"^\s*\d+\s+(\S+)", text, re.M)


def build_id(objdump, path):
    m = re.search(r"RSDS signature ([0-9a-f]+) age (\d+)", run([objdump, "-p", path]).stdout)
    return m.group(1) + "/" + m.group(2) if m else None


def debug_link(objcopy, path, scratch):
    out, copy = os.path.join(scratch, "debuglink"), os.path.join(scratch, "copy")
    r = run([objcopy, "--dump-section", ".gnu_debuglink=" + out, path, copy])
    if r.returncode:
        print(r.stderr, file=sys.stderr)
        return None, None
    raw = open(out, "rb").read()
    name = raw[: raw.index(b"\0")].decode()
    return name, int.from_bytes(raw[-4:], "little")


def wav_sizes_fit(path, data_bytes):
    """The RIFF size is the file's, its chunks tile it, and the data chunk holds data_bytes."""
    raw = open(path, "rb").read()
    if len(raw) < 12 or int.from_bytes(raw[4:8], "little") != len(raw) - 8:
        return False
    at, data = 12, None
    while at + 8 <= len(raw):
        size = int.from_bytes(raw[at + 4:at + 8], "little")
        if raw[at:at + 4] == b"data":
            data = size
        at += 8 + size + (size & 1)
    return at == len(raw) and data == data_bytes


def check_wav(path, summary):
    with wave.open(path, "rb") as w:
        channels, width, rate, frames = w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes()
        data = w.readframes(frames)
    check((channels, width, rate) == (2, 2, 100000),
          f"WAV is 2 channels of 16 bits at 100000/s, not {channels}, {width * 8}, {rate}")
    check(wav_sizes_fit(path, frames * 4), "WAV sizes in the header match the file")
    wanted = summary["samples_per_channel"] - max(summary["not_written"])
    check(frames == wanted, f"WAV holds the {wanted} frames the summary reports, not {frames}")
    # A user gets two seconds' worth; a fraction of that means the acquisition was cut short.
    check(frames >= 100000, f"two seconds at 100 kS/s give far more than {frames} frames")
    pcm = memoryview(data).cast("h")
    ch1 = [(v + 32768) for v in pcm[1::2]]
    breaks = sum(1 for a, b in zip(ch1, ch1[1:]) if (a + 1) & 0xFFFF != b)
    check(breaks == 0, f"the counter on channel 1 runs unbroken through the file ({breaks} breaks)")
    check(len(set(pcm[0::2][:1000])) > 10, "channel 0 carries the sine")


def main():
    ap = argparse.ArgumentParser()
    for a in ("build-dir", "package-root", "name", "objdump", "objcopy", "cc", "cxx", "wine"):
        ap.add_argument("--" + a, required=True)
    ap.add_argument("--mcs")
    args = ap.parse_args()

    r = run(["cmake", "--build", args.build_dir, "--target", "package_windows"])
    if r.returncode:
        print(r.stdout + r.stderr, file=sys.stderr)
        return 1

    work = os.path.join(args.build_dir, "package_test")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    pkg = unpack(os.path.join(args.package_root, args.name + ".zip"), os.path.join(work, "unpacked"), args.name)
    symbols = unpack(os.path.join(args.package_root, args.name + "-symbols.zip"),
                     os.path.join(work, "symbols"), args.name)
    files = files_under(pkg)

    required = ["README.txt", "USING.txt", "CHANGELOG.txt", "SHA256SUMS.txt",
                "bin/QUELBRIN.dll", "bin/quelbrin.exe", "bin/first_acquisition.exe",
                "include/quelbrin.h", "include/quelbrin.hpp", "examples/stream.cpp", "lib/libquelbrin.a", "lib/quelbrin.lib", "lib/quelbrin.def",
                "dotnet/Quelbrin.Net.dll", "dotnet/Quelbrin.Net.xml", "dotnet/Quelbrin.cs",
                "examples/first_acquisition.c", "examples/FirstAcquisition.cs", "sim/WDAPI1021.dll"]
    for f in required:
        check(f in files, f"the package holds {f}")
    check(not any(f.endswith(".debug") for f in files), "the package holds no .debug file")
    check("sim/WDAPI1021.dll" in files and "bin/WDAPI1021.dll" not in files,
          "the simulated kit is in sim/ only")
    readme = open(os.path.join(pkg, "README.txt"), newline="").read()
    check("REPLACES the simulated one" in readme, "the README says the vendor's kit replaces the simulated one")
    check("\r\n" in readme and "\n" not in readme.replace("\r\n", ""), "README.txt has Windows line ends")
    # The tool's exit codes as README.txt lists them: every code the tool has, each once,
    # and a reader that went away under success, where the tool puts it.
    source = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    headers = glob.glob(os.path.join(source, "tools", "**", "exit_codes.h"), recursive=True)
    if check(len(headers) == 1, f"one exit_codes.h in the tool's sources, not {headers}"):
        codes = sorted(int(c) for c in re.findall(r"EXIT_\w+\s*=\s*(\d+)", open(headers[0]).read()))
        block = readme.split("quelbrin.exe exits with", 1)[-1].split("\r\n\r\n", 1)[0]
        exits = re.findall(r"^    (\d+)   ([^\r\n]*(?:\r\n        [^\r\n]*)*)", block, re.M)
        check([int(c) for c, _ in exits] == codes,
              f"README.txt lists exit codes {[c for c, _ in exits]}, the tool has {codes}")
        went_away = [c for c, text in exits if "went away" in text]
        check(went_away == ["0"], f"README.txt puts the reader that went away under {went_away}, not 0")

    # Checksums: every other file, each right.
    listed = {}
    for line in open(os.path.join(pkg, "SHA256SUMS.txt")):
        digest, name = line.rstrip("\n").split("  ", 1)
        listed[name] = digest
    check(sorted(listed) == [f for f in files if f != "SHA256SUMS.txt"],
          "SHA256SUMS.txt lists every other file of the package, and nothing else")
    for name, digest in listed.items():
        p = os.path.join(pkg, name)
        if os.path.exists(p):
            check(hashlib.sha256(open(p, "rb").read()).hexdigest() == digest, f"checksum of {name}")

    # Stripped binaries, each with its .debug file in the symbols archive.
    binaries = [f for f in files if re.match(r"(bin|sim)/.*\.(dll|exe)$", f)]
    check(len(binaries) >= 4, f"native binaries found: {binaries}")
    check(files_under(symbols) == sorted(b + ".debug" for b in binaries),
          "the symbols archive holds one .debug file per binary, at its path")
    for b in binaries:
        path, debug = os.path.join(pkg, b), os.path.join(symbols, b + ".debug")
        secs = sections(args.objdump, path)
        check(not [s for s in secs if s.startswith(".debug")], f"{b} has no debug sections: {secs}")
        check("no symbols" in run([args.objdump, "-t", path]).stdout, f"{b} has no symbol table")
        name, crc = debug_link(args.objcopy, path, work)
        check(name == os.path.basename(debug), f"{b} links to {os.path.basename(debug)}, not {name}")
        if not os.path.exists(debug):
            continue
        check(crc == zlib.crc32(open(debug, "rb").read()), f"{b}: the debug link's CRC is that of its .debug file")
        bid = build_id(args.objdump, path)
        check(bid is not None and bid == build_id(args.objdump, debug),
              f"{b} and its .debug file carry the same build ID")
        check(".debug_info" in sections(args.objdump, debug), f"{b}.debug holds the debug information")

    # Under Wine with nothing on the path but the package's sim folder, as the README's
    # "set PATH=%CD%\sim;%PATH%" does.
    env = {k: v for k, v in os.environ.items() if not k.startswith("QUELBRIN_")}
    env["WINEPATH"] = "Z:" + os.path.join(pkg, "sim").replace("/", "\\")
    env["WINEDEBUG"] = "-all"

    def wine(*cmd):
        return run([args.wine] + list(cmd), cwd=pkg, env=env, stdin=subprocess.DEVNULL, timeout=60)

    r = wine("bin/quelbrin.exe", "list")
    check(r.returncode == 0 and r.stdout.split() == ["0"], f"quelbrin.exe list shows module 0: {r.stdout!r} {r.stderr!r}")
    check("kit: simulated kit" in r.stderr and "simulated modules" in r.stderr,
          f"quelbrin.exe list says the sim folder's kit is simulated: {r.stderr!r}")
    r = wine("bin/quelbrin.exe", "acquire", "--duration", "2", "--output", "first.wav", "--json")
    if check(r.returncode == 0, f"a two-second acquisition to WAV succeeds: {r.returncode} {r.stderr!r}"):
        check_wav(os.path.join(pkg, "first.wav"), json.loads(r.stdout))

    r = wine("bin/first_acquisition.exe", "3000")
    check(r.returncode == 0 and "3000 samples of channel 0" in r.stdout, f"the prebuilt example runs: {r.stdout!r}")

    # The README's build lines, run from the package folder.
    r = run([args.cc, "examples/first_acquisition.c", "-Iinclude", "-Llib", "-lquelbrin",
             "-o", "bin/my_first.exe"], cwd=pkg)
    if check(r.returncode == 0, f"the C example builds against the package: {r.stderr}"):
        r = wine("bin/my_first.exe", "3000")
        check(r.returncode == 0 and "3000 samples of channel 0" in r.stdout, f"the C example runs: {r.stdout!r} {r.stderr!r}")
    r = run([args.cxx, "-std=c++17", "-static", "examples/stream.cpp", "-Iinclude", "-Llib",
             "-lquelbrin", "-o", "bin/stream.exe"], cwd=pkg)
    if check(r.returncode == 0, f"the C++ example builds against the package: {r.stderr}"):
        r = wine("bin/stream.exe", "0.5")
        check(r.returncode == 0 and re.search(r"[1-9]\d{4,} frames in 0.5 s", r.stdout)
              and "lost" not in r.stdout, f"the C++ example runs: {r.stdout!r} {r.stderr!r}")
    if args.mcs:
        r = run([args.mcs, "-warnaserror", "-r:dotnet/Quelbrin.Net.dll", "-out:" + os.path.join(work, "cs.exe"),
                 "examples/FirstAcquisition.cs"], cwd=pkg)
        check(r.returncode == 0, f"the C# example compiles against the package's binding: {r.stdout}{r.stderr}")

    if failures:
        print(f"{len(failures)} checks failed", file=sys.stderr)
        return 1
    print(f"{args.name}: {len(files)} files, {len(binaries)} binaries stripped with matching symbols, "
          "tool, WAV, examples and checksums checked")
    return 0


if __name__ == "__main__":
    sys.exit(main())
