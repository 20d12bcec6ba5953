"""Checks of size-like and other scalar arguments, made before any work is done.

A count such as ``n_quadpts``, ``n_chains`` or ``replications`` is checked
for its kind (an integer, not a bool), against the range that makes sense for
the analysis, and, where the call would allocate memory in proportion to it,
against the memory the machine (or the process's address-space limit) has
available.  Every failure is a :class:`ParameterError` that names the
argument and the limit, raised before anything large is allocated.
"""

from __future__ import annotations

import numbers
import os
from typing import Any

import numpy as np

from .errors import ParameterError

__all__ = ["MAX_QUADPTS", "MIN_QUADPTS", "MAX_ABILITY", "check_count", "check_quadpts", "check_seed",
           "MAX_CATEGORIES", "MAX_SLOPE", "MAX_LOCATION", "MAX_INTERCEPT", "is_real", "check_flag", "check_range", "check_positive", "check_beta_prior", "as_numbers", "check_memory", "available_memory", "install_hint"]

# Grid nodes: 5 is the fewest that integrates over a normal ability
# distribution at all; beyond a few thousand nodes on a fixed range the
# integrals no longer change (the default is 61), while time and memory grow
# in proportion.
MIN_QUADPTS = 5
MAX_QUADPTS = 2000

# Abilities are on the N(0, 1) scale: a grid or search interval reaching
# beyond this many standard deviations only loses accuracy (and squares of
# values near the float range overflow).
MAX_ABILITY = 1000.0
# The most categories one item may have.  The second derivatives of an item's
# log category probabilities hold K x nodes x p x p numbers (p, its parameter
# count, grows with K), so the work and memory of an item grow with the cube
# of K: 50 categories take about 230 MB for a nominal item on 61 nodes.
MAX_CATEGORIES = 50

# Item parameters a model may hold: slopes up to 100 in size (a fit flags
# slopes beyond 10 as running away) and locations within the ability range.
# Beyond them squares of slopes and products with abilities overflow.
MAX_SLOPE = 100.0
MAX_LOCATION = MAX_ABILITY
# Intercepts and other slope-intercept parameters (d = -a b): up to
# MAX_SLOPE * MAX_LOCATION in size.
MAX_INTERCEPT = MAX_SLOPE * MAX_LOCATION

# A call may use at most this share of the available memory, so that the
# copies NumPy makes on the way (and the rest of the user's session) fit too.
_MEMORY_SHARE = 0.5


def check_count(value: Any, name: str, low: int = 1, high: int | None = None, why: str = "") -> int:
    """``value`` as a Python int in [low, high], or a ParameterError naming ``name`` and the range.

    Parameters
    ----------
    value : Any
        The argument as the user passed it.
    name : str
        Argument name used in the message.
    low, high : int
        Inclusive bounds; ``high=None`` means no upper bound.
    why : str
        Reason for the upper bound, appended to the message.

    Returns
    -------
    int
        The checked value.
    """
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        bounds = f"from {low:,} to {high:,}" if high is not None else f"of at least {low:,}"
        raise ParameterError(f"{name} must be an integer {bounds}, not {_short_repr(value)}")
    number = int(value)
    if number < low or (high is not None and number > high):
        if high is None:
            raise ParameterError(f"{name} must be at least {low:,}, not {_count_text(number)}")
        raise ParameterError(f"{name}={_count_text(number)} is outside {low:,}..{high:,}" + (f"; {why}" if why else ""))
    return number


def check_quadpts(value: Any, name: str = "n_quadpts", low: int = MIN_QUADPTS) -> int:
    """A number of grid nodes in [low, MAX_QUADPTS]."""
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise ParameterError(f"{name} must be an integer, not {_short_repr(value)}")
    if value < low:
        raise ParameterError(
            f"{name}={value} is too few quadrature nodes to integrate over the ability "
            f"distribution; use at least {low} (the default is 61)"
        )
    if value > MAX_QUADPTS:
        raise ParameterError(
            f"{name}={_count_text(int(value))} is more grid nodes than any integral over the ability needs; use at most "
            f"{MAX_QUADPTS:,} (the default is 61; 121 is ample for extreme abilities)"
        )
    return int(value)


def check_range(value: Any, name: str, bound: float = MAX_ABILITY) -> tuple[float, float]:
    """Two finite numbers low < high within [-bound, bound], e.g. an ability range."""
    try:
        low, high = (float(v) for v in value)
    except (TypeError, ValueError, OverflowError):
        raise ParameterError(f"{name} must be two numbers (low, high), not {_short_repr(value)}") from None
    if not (np.isfinite(low) and np.isfinite(high) and low < high):
        raise ParameterError(f"{name} must be two finite numbers, low < high, not {_short_repr(value)}")
    if max(abs(low), abs(high)) > bound:
        raise ParameterError(f"{name}={_short_repr(value)} reaches beyond ±{bound:g}; abilities are on the N(0, 1) scale, "
                             "so a range such as (-6, 6) covers every person")
    return low, high


def as_numbers(value: Any, name: str) -> np.ndarray:
    """``value`` as a float64 array, or a ParameterError naming the argument (text, ragged lists, objects)."""
    try:
        with np.errstate(all="ignore"):
            return np.asarray(value, dtype=np.float64)
    except (TypeError, ValueError, OverflowError):
        raise ParameterError(f"{name} must be numbers, not {type(value).__name__} {_short_repr(value)}") from None


def _short_repr(value: Any) -> str:
    """A value for a message: at most about 60 characters, and never failing on a huge integer."""
    if isinstance(value, (int, np.integer)) and not isinstance(value, bool) and int(value).bit_length() > 128:
        return _count_text(int(value))
    try:
        text = repr(value)
    except ValueError:  # a container holding an integer too long to print
        return f"a {type(value).__name__} holding a huge integer"
    return text if len(text) <= 60 else text[:57] + "..."


def _count_text(number: int) -> str:
    """An integer with thousands separators, or its number of digits when it is too long to show."""
    if number.bit_length() > 128:
        return f"an integer of {int(number.bit_length() * 0.30103) + 1} digits"
    return f"{number:,}"


def check_beta_prior(value: Any, name: str = "guessing_prior") -> tuple[float, float]:
    """Two finite Beta parameters of at least 1 (a prior with a finite mode in [0, 1])."""
    try:
        alpha, beta = (float(v) for v in value)
    except (TypeError, ValueError, OverflowError):
        raise ParameterError(f"{name} must be two numbers (the Beta parameters), not {_short_repr(value)}") from None
    if not (np.isfinite(alpha) and np.isfinite(beta) and alpha >= 1.0 and beta >= 1.0):
        raise ParameterError(f"{name} must be two finite numbers of at least 1 (Beta parameters), not {_short_repr(value)}")
    return alpha, beta


def is_real(value: Any) -> bool:
    """Whether ``value`` is one real number (Python or NumPy int or float, not a bool, a string or an array)."""
    return isinstance(value, numbers.Real) and not isinstance(value, (bool, np.bool_))


def check_flag(value: Any, name: str) -> bool:
    """``value`` as a bool: True or False (Python or NumPy) only, so that "False" or 0.5 is not taken as True."""
    if not isinstance(value, (bool, np.bool_)):
        raise ParameterError(f"{name} must be True or False, not {_short_repr(value)}")
    return bool(value)


def check_positive(value: Any, name: str) -> float:
    """A positive finite number (a tolerance, a target standard error)."""
    if not is_real(value):
        raise ParameterError(f"{name} must be a positive number, not {_short_repr(value)}")
    try:
        number = float(value)
    except OverflowError:  # an integer beyond the float range
        number = float("inf")
    if not (np.isfinite(number) and number > 0):
        raise ParameterError(f"{name} must be a positive finite number, not {_short_repr(value)}")
    return number


def check_seed(value: Any, name: str = "seed") -> int:
    """A seed from 0 to 2**64 - 1."""
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or not 0 <= int(value) < 2**64:
        raise ParameterError(f"{name} must be an integer from 0 to 2**64 - 1, not {_short_repr(value)}")
    return int(value)


def available_memory() -> int:
    """Bytes a new allocation can take: the smaller of free RAM and the address-space limit left."""
    limits = []
    try:
        with open("/proc/meminfo", encoding="ascii") as fh:
            for line in fh:
                if line.startswith("MemAvailable:"):
                    limits.append(int(line.split()[1]) * 1024)
                    break
    except (OSError, ValueError, IndexError):
        pass
    if not limits:
        try:
            limits.append(os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE"))
        except (ValueError, OSError, AttributeError):
            limits.append(8 << 30)  # no way to ask: assume a small machine
    try:
        import resource

        soft, _ = resource.getrlimit(resource.RLIMIT_AS)
        if soft != resource.RLIM_INFINITY:
            used = 0
            try:
                with open("/proc/self/statm", encoding="ascii") as fh:
                    used = int(fh.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
            except (OSError, ValueError, IndexError):
                pass
            limits.append(max(0, soft - used))
    except (ImportError, ValueError, OSError):
        pass
    return int(min(limits))


def _size(nbytes: float) -> str:
    for unit, scale in (("TB", 1 << 40), ("GB", 1 << 30), ("MB", 1 << 20)):
        if nbytes >= scale:
            return f"{nbytes / scale:.1f} {unit}"
    return f"{nbytes / 1024:.0f} kB"


def check_memory(nbytes: float, what: str, advice: str) -> None:
    """Refuse a call that would allocate ``nbytes`` when that is more than the machine can spare.

    Parameters
    ----------
    nbytes : float
        Estimated bytes the call allocates (a float, so that products of
        huge counts do not overflow).
    what : str
        What the memory holds, with the arguments that set its size, e.g.
        "the draws of n_chains=1,000,000,000 chains".
    advice : str
        How to make the call smaller.
    """
    if nbytes <= 64 << 20:  # a small call never needs the question answered
        return
    spare = available_memory() * _MEMORY_SHARE
    if nbytes > spare:
        raise ParameterError(
            f"{what} would need about {_size(nbytes)} of memory, more than the {_size(spare)} this machine "
            f"can spare; {advice}"
        )


def install_hint(module: str, extra: str) -> str:
    """How to install an optional dependency, as a command that works from a checkout or from anywhere."""
    return (f"install it with `python3 -m pip install {module}` (or, in a korvane checkout, "
            f"`python3 -m pip install '.[{extra}]'`)")
