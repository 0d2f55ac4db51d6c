"""The wheel's platform tag, read from the native library bundled in the package folder.

The package itself is pure Python over ctypes, so one wheel serves every Python 3 of a
platform: the tag is py3-none-<platform>, and the platform is that of the library file
(ELF or PE machine), never that of the Python running the build, so that the Windows
wheels can be made on Linux from the MinGW builds.
"""

import os
import struct

from setuptools import Distribution, setup
from wheel.bdist_wheel import bdist_wheel

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE = os.path.join(HERE, "quelbrin")

ELF_MACHINES = {0x03: "linux_i686", 0x3E: "linux_x86_64", 0xB7: "linux_aarch64"}
PE_MACHINES = {0x014C: "win32", 0x8664: "win_amd64"}
# What each platform needs beside the package's Python files: the library and its kit.
NATIVE = {
    "linux": ("libquelbrin.so", "libwdapi1021.so"),
    "win": ("QUELBRIN.dll", os.path.join("sim", "WDAPI1021.dll")),
}


def machine_of(path):
    """The wheel platform of an ELF or PE file, or None."""
    with open(path, "rb") as f:
        head = f.read(64)
        if head[:4] == b"\x7fELF":
            (machine,) = struct.unpack_from("<H", head, 18)
            return ELF_MACHINES.get(machine)
        if head[:2] == b"MZ":
            (offset,) = struct.unpack_from("<I", head, 0x3C)
            f.seek(offset)
            pe = f.read(6)
            if pe[:4] == b"PE\0\0":
                return PE_MACHINES.get(struct.unpack_from("<H", pe, 4)[0])
    return None


def platform_tag():
    found = []
    for family, files in NATIVE.items():
        present = [f for f in files if os.path.exists(os.path.join(PACKAGE, f))]
        if not present:
            continue
        if len(present) != len(files):
            raise SystemExit(f"quelbrin/: {', '.join(files)} belong together; found only "
                             f"{', '.join(present)}")
        tags = {machine_of(os.path.join(PACKAGE, f)) for f in files}
        if len(tags) != 1 or None in tags:
            raise SystemExit(f"quelbrin/: {', '.join(files)} are not of one known machine")
        found.append(tags.pop())
    if len(found) != 1:
        raise SystemExit("quelbrin/ must hold the native library and its kit of exactly one "
                         "platform; build the wheel with the python_wheel target (see "
                         "README.md)")
    return found[0]


class NativeDistribution(Distribution):
    def has_ext_modules(self):
        return True  # it carries a native library: installed as platform-specific


class PlatformWheel(bdist_wheel):
    def get_tag(self):
        return "py3", "none", platform_tag()


if __name__ == "__main__":
    setup(distclass=NativeDistribution, cmdclass={"bdist_wheel": PlatformWheel})
