"""Checks of the numbers the package's calls take: durations and counts."""

from __future__ import annotations

import math
import operator
from typing import Optional

from .errors import ParamError


def seconds(value: object, name: str) -> float:
    """`value` as a duration in seconds: a finite number, 0 or more.

    NaN, the infinities and negative values are refused with ParamError (a NaN compares
    false with everything, so a wait on it would never end).
    """
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        try:
            value = float(value)  # type: ignore[arg-type]
        except (TypeError, ValueError):
            raise TypeError(f"{name} must be a number of seconds, "
                            f"not {type(value).__name__}") from None
    v = float(value)
    if math.isnan(v) or math.isinf(v) or v < 0:
        raise ParamError(f"{name}={value!r}: a duration is a finite number of seconds, "
                         "0 or more")
    return v


def optional_seconds(value: object, name: str) -> Optional[float]:
    """As seconds(), with None for "no limit"."""
    return None if value is None else seconds(value, name)


def count(value: object, name: str, high: int = 2**31 - 1) -> int:
    """`value` as a count of samples or frames, 0 to `high`."""
    if isinstance(value, float):
        raise TypeError(f"{name} must be an integer, not float")
    try:
        v = operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}") from None
    if v < 0:
        raise ParamError(f"{name}={v}: a count cannot be negative")
    if v > high:
        raise ParamError(f"{name}={v}: at most {high}")
    return v
