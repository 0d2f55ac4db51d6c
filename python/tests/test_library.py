"""Opening and closing, finding the library, modules appearing, the load errors."""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import re

import pytest

import quelbrin
from quelbrin import _loader
from conftest import LIBRARY, ROOT


def test_context_manager_opens_once_and_closes(sim):
    with quelbrin.open() as lib:
        assert lib.is_open
        with pytest.raises(quelbrin.AlreadyOpenError):
            quelbrin.open()
        assert lib.is_open, "a refused second open must leave the first session open"
    assert not lib.is_open
    lib.close()  # closing twice does nothing
    with quelbrin.open() as again:  # and the library opens again afterwards
        assert again.is_open


def test_closed_session_refuses_every_call(sim):
    sim.plug(0)
    with quelbrin.open() as lib:
        module = lib.module(0)
    with pytest.raises(quelbrin.NotLoadedError) as raised:
        module.read_dio()
    assert raised.value.code == 2
    with pytest.raises(quelbrin.NotLoadedError):
        lib.present()
    with pytest.raises(quelbrin.NotLoadedError):
        lib.module(0)
    # The library itself answers 2 for the same call, which the package reports alike.
    assert lib._lib.Quelbrin_Dio_Read(0, ctypes.byref(ctypes.c_uint8())) == 2


def test_present_waits_for_modules_the_kit_reports_later(sim):
    for ident in (7, 3):
        sim.plug(ident, wait=False)
    with quelbrin.open() as lib:
        assert lib.present() == [3, 7]
        sim.plug(12)
        assert lib.present(wait=0) == [3, 7, 12]


def test_present_on_an_empty_bus_is_bounded(sim):
    with quelbrin.open() as lib:
        assert lib.present(wait=0.05) == []


def test_module_checks_range_and_presence(sim, lib):
    sim.plug(2)
    assert lib.module(2).id == 2
    with pytest.raises(quelbrin.IdError):
        lib.module(16)
    with pytest.raises(quelbrin.NoDeviceError):
        lib.module(5, wait=0.02)
    with pytest.raises(quelbrin.ParamError):  # cannot be passed as a 16-bit ID at all
        lib.module(40000, wait=0)


@pytest.mark.parametrize("status, text", [
    (0x20000001, "0x20000001: the USB kit"),
    (quelbrin.STATUS_NO_MEMORY, "0xC0000017: memory"),
])
def test_load_failure_names_the_status_and_leaves_the_library_closed(sim, status, text):
    sim.c.qsim_fail_init(status)
    with pytest.raises(quelbrin.LoadError) as raised:
        quelbrin.open()
    assert raised.value.status == status
    assert text in str(raised.value)
    with quelbrin.open() as lib:  # nothing of the failed attempt stays behind
        assert lib.is_open


def test_library_not_found_names_what_was_tried(sim, tmp_path, monkeypatch):
    missing = str(tmp_path / "nowhere" / "libquelbrin.so")
    with pytest.raises(quelbrin.LibraryNotFoundError) as raised:
        quelbrin.open(missing)
    assert missing in str(raised.value)
    monkeypatch.setenv(quelbrin.LIBRARY_ENV, str(tmp_path))  # a folder without it
    with pytest.raises(quelbrin.LibraryNotFoundError) as raised:
        quelbrin.open()
    assert quelbrin.LIBRARY_ENV in str(raised.value)
    assert str(tmp_path) in str(raised.value)
    monkeypatch.setenv(quelbrin.LIBRARY_ENV, os.path.dirname(LIBRARY))  # its folder
    with quelbrin.open() as lib:
        assert os.path.samefile(lib.path, LIBRARY)


def test_library_without_the_exports_is_refused(sim):
    libc = ctypes.util.find_library("c")
    with pytest.raises(quelbrin.LibraryNotFoundError, match="lacks Quelbrin_Load"):
        quelbrin.open(libc)


def test_the_session_says_its_kit_is_the_simulated_one(sim):
    sim.plug(3)
    with quelbrin.open() as lib:
        assert lib.kit == quelbrin.Kit("simulated", quelbrin.__version__, True)
        assert "simulated modules" in repr(lib)
        assert repr(lib.wait_for_module(3, timeout=2)) == "<quelbrin.Module 3, simulated>"


class _AnsweringKit:
    """A kit whose identity call answers `result` and writes nothing."""

    def __init__(self, result):
        def quelbrin_kit_identity(*args):
            return result
        self.quelbrin_kit_identity = quelbrin_kit_identity


@pytest.mark.parametrize("kit, expected", [
    # A kit without the call (the vendor's) is not known to be simulated.
    (lambda: ctypes.CDLL(ctypes.util.find_library("c")), _loader.VENDOR_KIT),
    (lambda: _AnsweringKit(1), quelbrin.Kit("unknown (its identity call answered 1)", None, None)),
])
def test_a_kit_that_does_not_say_is_never_called_simulated(kit, expected):
    found = _loader.kit_identity(kit(), platform="linux")
    assert found == expected
    assert found.simulated is None
    assert "not said by the kit" in str(found)


@pytest.mark.parametrize("path, env, platform, expected", [
    ("lib.so", {"QUELBRIN_LIBRARY": "other.so"}, "linux", [("path argument", "lib.so")]),
    (None, {"QUELBRIN_LIBRARY": "other.so"}, "linux", [("QUELBRIN_LIBRARY", "other.so")]),
    (None, {}, "linux", [("package folder", os.path.join("pkg", "libquelbrin.so")),
                         ("system search path", "libquelbrin.so")]),
    (None, {}, "win32", [("package folder", os.path.join("pkg", "QUELBRIN.dll")),
                         ("system search path", None)]),
])
def test_search_order(path, env, platform, expected):
    places, _ = _loader.candidates(path, env, "pkg", platform)
    assert [w for w, _ in places] == [w for w, _ in expected]
    for (_, got), (_, want) in zip(places, expected):
        if want is not None:
            assert got == want


@pytest.mark.parametrize("platform, pointer_bytes, stdcall", [
    ("win32", 4, True), ("win32", 8, False), ("linux", 4, False), ("linux", 8, False),
])
def test_stdcall_only_on_32_bit_windows(platform, pointer_bytes, stdcall):
    assert _loader.uses_stdcall(platform, pointer_bytes) is stdcall


C_TYPES = {"int16_t": ctypes.c_int16, "uint8_t": ctypes.c_uint8, "int32_t": ctypes.c_int32,
           "uint16_t": ctypes.c_uint16, "uint32_t": ctypes.c_uint32,
           "uint8_t*": ctypes.POINTER(ctypes.c_uint8),
           "int32_t*": ctypes.POINTER(ctypes.c_int32), "void": None}


def header_prototypes():
    with open(os.path.join(ROOT, "include", "quelbrin.h")) as f:
        text = f.read()
    found = {}
    pattern = r"QUELBRIN_API\s+(\w+)\s+QUELBRIN_CALL\s+(Quelbrin_\w+)\(([^)]*)\);"
    for ret, name, args in re.findall(pattern, text):
        types = []
        for arg in args.split(","):
            words = arg.replace("*", " * ").split()
            if words == ["void"]:
                continue
            types.append(words[0] + ("*" if "*" in words else ""))
        found[name] = (C_TYPES[ret], [C_TYPES[t] for t in types])
    return found


def test_prototypes_match_the_header():
    from_header = header_prototypes()
    assert len(from_header) == 15
    assert from_header == _loader.PROTOTYPES


class _WinError(OSError):
    def __init__(self, winerror):
        super().__init__(f"[WinError {winerror}]")
        self.winerror = winerror


@pytest.mark.parametrize("where, winerror, kit, retried", [
    ("package folder", 126, True, True),    # no kit found: the bundled one
    ("package folder", 193, True, False),   # a DLL of the wrong bitness: not the kit's fault
    ("package folder", 126, False, False),  # nothing bundled
    (quelbrin.LIBRARY_ENV, 126, True, False),  # a chosen file keeps its own kit search
])
def test_windows_wheel_falls_back_to_its_simulated_kit(tmp_path, where, winerror, kit, retried):
    target = tmp_path / "QUELBRIN.dll"
    target.write_bytes(b"")
    if kit:
        (tmp_path / "sim").mkdir()
        (tmp_path / "sim" / "WDAPI1021.dll").write_bytes(b"")
    added = []
    loaded = object()
    result = _loader._with_bundled_kit(where, str(target), _WinError(winerror),
                                       lambda path: loaded, added.append)
    assert (result is loaded) is retried
    assert added == ([str(tmp_path / "sim")] if retried else [])
