"""Python access to the Quelbrin USB analogue-input modules.

    import quelbrin

    with quelbrin.open() as lib:
        module = lib.module(lib.present()[0])
        module.start()
        samples = module.read_exactly(0, 10_000)
        module.stop()

The package drives the native library (libquelbrin.so, or QUELBRIN.dll on Windows) through
ctypes; samples come as NumPy int32 arrays, or as array('i') when NumPy is not installed.
Every nonzero result of the library raises a QuelbrinError subclass.
"""

from .errors import (STATUS_NO_MEMORY, AlreadyOpenError, DataLossError, IdError,
                     LibraryNotFoundError, LoadError, NoDeviceError, NotLoadedError,
                     ParamError, QuelbrinError, ReadTimeoutError, ThreadError, TransferError)
from .acquisition import Acquisition, Rate
from .library import (DEFAULT_WAIT, MAX_COUNT, MODULE_COUNT, RING_CAPACITY, Block,
                      ChannelMode, CountSelect, Library, Module, State, Status, Waiting, open)
from ._loader import LIBRARY_ENV, Kit, library_name
from ._samples import HAVE_NUMPY

#: The version of the library this package is written for.
__version__ = "1.1.0"

__all__ = [
    "open", "Library", "Module", "Acquisition", "Rate", "State", "ChannelMode", "CountSelect",
    "Status", "Waiting", "Kit",
    "Block", "QuelbrinError", "IdError", "NotLoadedError", "NoDeviceError", "ParamError",
    "TransferError", "ThreadError", "LoadError", "LibraryNotFoundError", "AlreadyOpenError",
    "DataLossError", "ReadTimeoutError", "STATUS_NO_MEMORY", "MODULE_COUNT", "RING_CAPACITY",
    "MAX_COUNT", "DEFAULT_WAIT", "LIBRARY_ENV", "HAVE_NUMPY", "library_name", "__version__",
]

from .captures import (Capture, CaptureError, LossRange, ModuleCapture,  # noqa: E402
                       read_capture)
__all__ += ["read_capture", "Capture", "ModuleCapture", "CaptureError", "LossRange"]
from .calibration import (Calibration, CalibrationError, ChannelCalibration,  # noqa: E402
                          ChannelScale)
__all__ += ["Calibration", "CalibrationError", "ChannelCalibration", "ChannelScale"]
