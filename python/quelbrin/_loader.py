"""Finding the shared library and declaring its 15 exports for ctypes."""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import struct
import sys
from typing import Callable, List, NamedTuple, Optional, Tuple

from .errors import LibraryNotFoundError

#: Environment variable naming the library file (or its folder).
LIBRARY_ENV = "QUELBRIN_LIBRARY"

_c_id = ctypes.c_int16
_c_u8 = ctypes.c_uint8
_c_i32 = ctypes.c_int32
_p_u8 = ctypes.POINTER(ctypes.c_uint8)
_p_i32 = ctypes.POINTER(ctypes.c_int32)
_result = ctypes.c_uint16

# name: (restype, argtypes), exactly as quelbrin.h declares them.
PROTOTYPES = {
    "Quelbrin_Load": (ctypes.c_uint32, []),
    "Quelbrin_Unload": (None, []),
    "Quelbrin_Chk": (_result, [_c_id]),
    "Quelbrin_Dio_Read": (_result, [_c_id, _p_u8]),
    "Quelbrin_Dio_Write": (_result, [_c_id, _c_u8]),
    "Quelbrin_Clock_Select": (_result, [_c_id, _c_u8, _c_u8, _c_u8]),
    "Quelbrin_ThLevel_Set": (_result, [_c_id, _c_i32, _c_i32]),
    "Quelbrin_InputType": (_result, [_c_id, _c_u8, _c_u8]),
    "Quelbrin_CheckInputType": (_result, [_c_id, _p_u8, _p_u8]),
    "Quelbrin_Trigger": (_result, [_c_id]),
    "Quelbrin_Adc_Start": (_result, [_c_id, _c_i32, _c_i32, _c_u8, _c_u8, _c_u8]),
    "Quelbrin_Adc_Stop": (_result, [_c_id]),
    "Quelbrin_Status_Get": (_result, [_c_id, _p_u8, _p_u8]),
    "Quelbrin_Data_Get": (_result, [_c_id, _c_u8, _p_i32, _p_i32]),
    "Quelbrin_Length": (_result, [_c_id, _p_i32, _p_i32, _p_i32, _p_i32]),
}


def library_name(platform: str = sys.platform) -> str:
    """The file name of the library on `platform` (a sys.platform value)."""
    if platform == "win32":
        return "QUELBRIN.dll"
    if platform == "darwin":
        return "libquelbrin.dylib"
    return "libquelbrin.so"


def uses_stdcall(platform: str = sys.platform, pointer_bytes: int = struct.calcsize("P")) -> bool:
    """True where the exports are stdcall: 32-bit Windows only (x64 has one convention)."""
    return platform == "win32" and pointer_bytes == 4


def candidates(path: Optional[str], environ: "dict[str, str]", package_dir: str,
               platform: str = sys.platform, name: Optional[str] = None,
               env_name: str = LIBRARY_ENV) -> Tuple[List[Tuple[str, str]], bool]:
    """The places to load the library from, in order, each as (description, what to load).

    An explicit `path`, or else QUELBRIN_LIBRARY, is the only candidate when given: loading
    some other copy instead would hide the mistake. Either may name the file or its folder.
    Returns the list and whether it came from such an explicit choice. `name` and
    `env_name` look for another library of the package the same way (the remote one).
    """
    name = name or library_name(platform)

    def file_of(p: str) -> str:
        return os.path.join(p, name) if os.path.isdir(p) else p

    if path is not None:
        return [("path argument", file_of(os.fspath(path)))], True
    env = environ.get(env_name, "")
    if env:
        return [(env_name, file_of(env))], True
    places = [("package folder", os.path.join(package_dir, name))]
    if platform == "win32":
        # A bare DLL name searches only the system folders; find_library also walks PATH.
        found = ctypes.util.find_library("QUELBRIN")
        places.append(("system search path", found or name))
    else:
        places.append(("system search path", name))
    return places, False


def _architecture_hint(error: OSError) -> str:
    if getattr(error, "winerror", None) == 193:  # ERROR_BAD_EXE_FORMAT
        bits = struct.calcsize("P") * 8
        return f" (a {bits}-bit Python needs the {bits}-bit QUELBRIN.dll)"
    return ""


#: The folder, beside a QUELBRIN.dll the wheel installed, of the simulated kit.
BUNDLED_KIT = "sim"


def _with_bundled_kit(where: str, target: str, error: OSError,
                      loader: Callable[[str], ctypes.CDLL],
                      add_dll_directory: Optional[Callable[[str], object]]
                      ) -> Optional[ctypes.CDLL]:
    """The package folder's DLL loaded again with the simulated kit the wheel bundles, when
    Windows found no kit of its own (ERROR_MOD_NOT_FOUND); None otherwise.

    A kit Windows finds (the vendor's, for real modules) always comes first.
    """
    kit = os.path.join(os.path.dirname(target), BUNDLED_KIT)
    if (where != "package folder" or getattr(error, "winerror", None) != 126 or
            add_dll_directory is None or
            not os.path.exists(os.path.join(kit, "WDAPI1021.dll"))):
        return None
    _kit_directories.append(add_dll_directory(kit))  # kept: closing it would drop the folder
    try:
        return loader(target)
    except OSError:
        return None  # the first error, the one reported, says what is wrong


_kit_directories: List[object] = []


def declare(lib: ctypes.CDLL, prototypes: "dict[str, Tuple[object, list]]") -> Optional[str]:
    """Declares `prototypes` ({name: (restype, argtypes)}) on `lib`; None, or what it lacks."""
    missing = [n for n in prototypes if not hasattr(lib, n)]
    if missing:
        return "lacks " + ", ".join(missing)
    for fn_name, (restype, argtypes) in prototypes.items():
        fn = getattr(lib, fn_name)
        fn.restype = restype
        fn.argtypes = argtypes
    return None


def load_first(places: List[Tuple[str, str]], open_one: Callable[[str, str], ctypes.CDLL],
               prototypes: "dict[str, Tuple[object, list]]"
               ) -> Tuple[Optional[ctypes.CDLL], str, List[Tuple[str, str]]]:
    """The first of `places` that `open_one(where, target)` loads and that has every one of
    `prototypes`, declared: (library, its file, why each place before it failed), or
    (None, "", why every place failed)."""
    tried: List[Tuple[str, str]] = []
    for where, target in places:
        # A missing file in the package folder is the ordinary case; say so briefly.
        if where == "package folder" and not os.path.exists(target):
            tried.append((f"{where}: {target}", "no such file"))
            continue
        try:
            lib = open_one(where, target)
        except OSError as error:
            tried.append((f"{where}: {target}", str(error)))
            continue
        why = declare(lib, prototypes)
        if why is not None:
            tried.append((f"{where}: {target}", why))
            continue
        return lib, target, tried
    return None, "", tried


def load(path: Optional[str] = None,
         loader: Optional[Callable[[str], ctypes.CDLL]] = None,
         add_dll_directory: Optional[Callable[[str], object]] = getattr(
             os, "add_dll_directory", None)) -> Tuple[ctypes.CDLL, str]:
    """Loads the library and declares its exports; returns it and the file it came from.

    Raises LibraryNotFoundError naming every place tried and why each failed.
    """
    if loader is None:
        loader = ctypes.WinDLL if uses_stdcall() else ctypes.CDLL  # type: ignore[attr-defined]
    places, explicit = candidates(path, dict(os.environ),
                                  os.path.dirname(os.path.abspath(__file__)))

    def open_one(where: str, target: str) -> ctypes.CDLL:
        try:
            return loader(target)  # type: ignore[misc]
        except OSError as error:
            lib = _with_bundled_kit(where, target, error, loader,  # type: ignore[arg-type]
                                    add_dll_directory)
            if lib is None:
                raise OSError(f"{error}{_architecture_hint(error)}") from None
            return lib

    lib, target, tried = load_first(places, open_one, PROTOTYPES)
    if lib is not None:
        return lib, target
    lines = "\n".join(f"  {place}: {why}" for place, why in tried)
    hint = "" if explicit else f"\nSet {LIBRARY_ENV} to the library file, or pass its path."
    raise LibraryNotFoundError(f"cannot load the quelbrin library; tried:\n{lines}{hint}",
                               tried)


#: The call every kit of this project exports to say what it is (kit_identity.h).
KIT_IDENTITY = "quelbrin_kit_identity"
_KIT_TEXT_MAX = 64  # KIT_IDENTITY_TEXT_MAX: every kit's name and version fit


class Kit(NamedTuple):
    """The USB kit that serves the modules, as the kit itself says.

    name: "simulated", "libusb", "fuzz", ...; "vendor" for a kit without the identity
        call (the vendor's kit).
    version: the kit's version, None when the kit does not say.
    simulated: True when the kit's modules are simulated, False when they are real
        modules on a bus, None when the kit does not say (the vendor's kit).
    """

    name: str
    version: Optional[str]
    simulated: Optional[bool]

    def __str__(self) -> str:
        if self.simulated is None:
            who = "the vendor's kit" if self.name == "vendor" else self.name
            return f"{who} (simulated: not said by the kit)"
        what = "simulated modules" if self.simulated else "real modules"
        return f"{self.name} kit {self.version} ({what})"


#: What a kit without the identity call is taken for: the vendor's, which says nothing.
VENDOR_KIT = Kit("vendor", None, None)


def _identity_call(lib: ctypes.CDLL, platform: str = sys.platform) -> Optional[Callable[..., int]]:
    """The loaded kit's identity call, or None when the kit has none."""
    if platform == "win32":
        # The kit is the WDAPI1021.dll this process has loaded for the library.
        kernel32 = ctypes.WinDLL("kernel32", use_last_error=True)  # type: ignore[attr-defined]
        kernel32.GetModuleHandleW.restype = ctypes.c_void_p
        kernel32.GetModuleHandleW.argtypes = [ctypes.c_wchar_p]
        handle = kernel32.GetModuleHandleW("WDAPI1021.dll")
        if not handle:
            return None
        kit = ctypes.CDLL("WDAPI1021.dll", handle=handle)
    else:
        kit = lib  # looking a name up in the library searches the kit it was loaded with
    fn = getattr(kit, KIT_IDENTITY, None)
    if fn is None:
        return None
    fn.restype = ctypes.c_int32
    fn.argtypes = [ctypes.c_char_p, ctypes.c_int32, ctypes.c_char_p, ctypes.c_int32,
                   ctypes.POINTER(ctypes.c_int32)]
    return fn


def kit_identity(lib: ctypes.CDLL, platform: str = sys.platform) -> Kit:
    """What the kit loaded with `lib` says it is; VENDOR_KIT when it has no identity call.

    A kit whose call answers with an error is reported as unknown, never guessed.
    """
    fn = _identity_call(lib, platform)
    if fn is None:
        return VENDOR_KIT
    name = ctypes.create_string_buffer(_KIT_TEXT_MAX)
    version = ctypes.create_string_buffer(_KIT_TEXT_MAX)
    simulated = ctypes.c_int32(-1)
    result = fn(name, _KIT_TEXT_MAX, version, _KIT_TEXT_MAX, ctypes.byref(simulated))
    if result != 0 or simulated.value not in (0, 1):
        return Kit(f"unknown (its identity call answered {result})", None, None)
    return Kit(name.value.decode("utf-8", "replace"), version.value.decode("utf-8", "replace"),
               simulated.value == 1)
