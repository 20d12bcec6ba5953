"""Defaults and checks of the EM options, shared by the in-process fit and the Dask fit.

Both fits stop by the same rules only if they start from the same defaults,
so the defaults live here and both signatures take them from this module.
"""

from __future__ import annotations

from typing import Any

import numpy as np

from .errors import ParameterError

__all__ = ["MAX_ITER", "TOL", "LOGLIK_TOL", "check_em_options"]

MAX_ITER = 1000  # E-steps
TOL = 1e-4  # largest parameter change over an accelerated cycle
LOGLIK_TOL = 1e-9  # relative change of the log-likelihood


def check_em_options(max_iter: Any, tol: Any, loglik_tol: Any) -> None:
    """A positive integer ``max_iter`` and positive finite tolerances, or a ParameterError naming the option."""
    if isinstance(max_iter, bool) or not isinstance(max_iter, (int, np.integer)) or max_iter < 1:
        raise ParameterError(f"max_iter must be a positive integer, not {max_iter!r}")
    for label, value in (("tol", tol), ("loglik_tol", loglik_tol)):
        if not (isinstance(value, (int, float)) and np.isfinite(value) and value > 0):
            raise ParameterError(f"{label} must be a positive number, not {value!r}")
