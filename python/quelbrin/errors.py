"""The exceptions of the quelbrin package.

Every failure the library reports becomes an exception: one class per result code, so that
``except NoDeviceError`` catches exactly "no module with this ID is present". All of them
derive from :class:`QuelbrinError`, which carries the code and the call that produced it.
"""

from __future__ import annotations

from typing import Any, Dict, Optional, Type

#: Quelbrin_Load's status when memory for the library's state cannot be obtained.
STATUS_NO_MEMORY = 0xC0000017


class QuelbrinError(Exception):
    """Base of every error this package raises.

    Attributes:
        code: the library's result code (1, 2, 6, 8, 9, 99), or None for an error that the
            package itself detects (library not found, already open, data loss, time-out).
        function: the name of the library function that answered, when there was one.
    """

    #: The result code this class stands for; None for errors without one.
    CODE: Optional[int] = None
    #: The code's name in quelbrin.h.
    NAME: str = ""
    #: What the code means, in a few words.
    MEANING: str = ""

    def __init__(self, message: str, *, code: Optional[int] = None,
                 function: Optional[str] = None) -> None:
        super().__init__(message)
        self.code: Optional[int] = code if code is not None else self.CODE
        self.function: Optional[str] = function


class IdError(QuelbrinError, ValueError):
    """Result 1: the device ID is outside 0 to 15."""
    CODE = 1
    NAME = "QUELBRIN_ERR_ID"
    MEANING = "the device ID is outside 0 to 15"


class NotLoadedError(QuelbrinError):
    """Result 2: the library is not open."""
    CODE = 2
    NAME = "QUELBRIN_ERR_NOT_LOADED"
    MEANING = "the library is not open"


class NoDeviceError(QuelbrinError):
    """Result 6: no module with this ID is present."""
    CODE = 6
    NAME = "QUELBRIN_ERR_NO_DEVICE"
    MEANING = "no module with this ID is present"


class ParamError(QuelbrinError, ValueError):
    """Result 8: a parameter is out of range.

    Also raised, before anything is sent, for a value that does not fit the C type of its
    argument (a byte above 255, say), which the library could otherwise never see whole.
    """
    CODE = 8
    NAME = "QUELBRIN_ERR_PARAM"
    MEANING = "a parameter is out of range"


class TransferError(QuelbrinError, IOError):
    """Result 9: the USB exchange with the module failed."""
    CODE = 9
    NAME = "QUELBRIN_ERR_TRANSFER"
    MEANING = "the USB exchange with the module failed"


class ThreadError(QuelbrinError):
    """Result 99: the acquisition could not be started (no worker thread).

    The module was told to start; call :meth:`Module.stop` before starting again.
    """
    CODE = 99
    NAME = "QUELBRIN_ERR_THREAD"
    MEANING = "the acquisition worker could not be started (the module was told to start)"


class LoadError(QuelbrinError, OSError):
    """Quelbrin_Load answered a nonzero status; the library stays closed.

    Attributes:
        status: the 32-bit status, the library's own STATUS_NO_MEMORY or the USB kit's.
    """

    def __init__(self, status: int) -> None:
        if status == STATUS_NO_MEMORY:
            why = "memory for the library's state could not be obtained"
        else:
            why = "the USB kit refused to open"
        super().__init__(f"Quelbrin_Load failed with status 0x{status:08X}: {why}",
                         function="Quelbrin_Load")
        self.status: int = status


class LibraryNotFoundError(QuelbrinError, OSError):
    """The shared library could not be loaded from any of the places tried.

    Attributes:
        tried: each place tried, with the reason it failed.
    """

    def __init__(self, message: str, tried: "list[tuple[str, str]]") -> None:
        super().__init__(message)
        self.tried = tried


class AlreadyOpenError(QuelbrinError, RuntimeError):
    """The library is already open in this process; close it before opening it again."""


class DataLossError(QuelbrinError):
    """Samples were lost: the module or the library overran on a channel.

    Attributes:
        channels: the channels that lost samples (a tuple of 0 and/or 1).
        data: what was read before the loss was seen (an array, or a Block for streams).
    """

    def __init__(self, message: str, channels: "tuple[int, ...]", data: Any = None) -> None:
        super().__init__(message)
        self.channels = channels
        self.data = data


class ReadTimeoutError(QuelbrinError, TimeoutError):
    """The samples asked for did not arrive in time.

    Attributes:
        data: the samples that did arrive, in order.
    """

    def __init__(self, message: str, data: Any = None) -> None:
        super().__init__(message)
        self.data = data


_BY_CODE: Dict[int, Type[QuelbrinError]] = {
    cls.CODE: cls for cls in (IdError, NotLoadedError, NoDeviceError, ParamError,
                              TransferError, ThreadError)
}


def error_for(code: int, function: str, detail: str = "") -> QuelbrinError:
    """The exception for a nonzero result code of `function`.

    `detail` names the arguments of the call. An unknown code still gives a QuelbrinError
    that names it, so nothing passes unreported.
    """
    cls = _BY_CODE.get(code)
    where = f"{function}({detail})" if detail else function
    if cls is None:
        return QuelbrinError(f"{where} failed with unknown result {code}", code=code,
                             function=function)
    return cls(f"{where} failed with result {code} ({cls.NAME}): {cls.MEANING}",
               code=code, function=function)
