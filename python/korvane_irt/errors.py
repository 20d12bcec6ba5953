"""Exceptions and warnings raised by korvane_irt.

Every error the package raises derives from :class:`KorvaneIRTError`, and also
from the built-in exception a Python user expects (``ValueError`` for bad
values, ``TypeError`` for unsupported input kinds), so both ``except
KorvaneIRTError`` and ``except ValueError`` work.
"""

from __future__ import annotations

from typing import Any, Callable, TypeVar

__all__ = [
    "KorvaneIRTError",
    "ResponseError",
    "ParameterError",
    "InputTypeError",
    "KernelError",
    "ModelFileError",
    "DataWarning",
    "MissingDependencyError",
    "kernel_call",
]

T = TypeVar("T")


class KorvaneIRTError(Exception):
    """Base class of every exception raised by korvane_irt."""


class ResponseError(KorvaneIRTError, ValueError):
    """The response data cannot be analysed as given (codes, shape, empty items)."""


class ParameterError(KorvaneIRTError, ValueError):
    """Item parameters or options are invalid (NaN, wrong length, out of range)."""


class InputTypeError(KorvaneIRTError, TypeError):
    """An input is of a kind the package does not accept."""


class KernelError(KorvaneIRTError):
    """A korvane kernel failed; the message is the kernel's, the original is ``__cause__``.

    The kernels report internal failures with ``KernelFailure``, which derives
    from ``BaseException`` and so escapes ``except Exception``.  The package
    converts it into this ordinary exception.
    """


class ModelFileError(KorvaneIRTError, ValueError):
    """A model file cannot be read or written: missing, truncated, of a newer format, with a wrong field, or a
    target that is not a regular file."""


class MissingDependencyError(KorvaneIRTError, ImportError):
    """An optional dependency needed for the requested feature is not installed."""


class DataWarning(UserWarning):
    """The data look suspicious (possibly transposed, items without variance, ...)."""


def kernel_call(fn: Callable[..., T], *args: Any, **kwargs: Any) -> T:
    """Call a korvane kernel, turning a ``KernelFailure`` into :class:`KernelError`.

    Parameters
    ----------
    fn : callable
        A function of the ``korvane`` module.
    *args, **kwargs
        Passed to ``fn`` unchanged.

    Returns
    -------
    object
        Whatever ``fn`` returns.

    Raises
    ------
    KernelError
        When ``fn`` raises ``KernelFailure``; the original is chained as ``__cause__``.
    """
    try:
        return fn(*args, **kwargs)
    except BaseException as exc:  # KernelFailure is not exported by korvane
        if type(exc).__name__ == "KernelFailure":
            name = getattr(fn, "__name__", "kernel")
            raise KernelError(f"{name}: {exc}") from exc
        raise
