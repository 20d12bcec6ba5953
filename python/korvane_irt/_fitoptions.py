"""Defaults and checks of the EM options, shared by the in-process fit and the Dask fit.

Both fits stop by the same rules only if they start from the same defaults,
so the defaults live here and both signatures take them from this module.
"""

from __future__ import annotations

from typing import Any

from ._checks import check_count, check_positive
from .errors import ParameterError

__all__ = ["MAX_ITER", "TOL", "LOGLIK_TOL", "check_em_options"]

MAX_ITER = 1000  # E-steps
TOL = 1e-4  # largest parameter change over an accelerated cycle
LOGLIK_TOL = 1e-9  # relative change of the log-likelihood
MAX_ITER_LIMIT = 100_000  # the most E-steps a fit may be asked for


def check_em_options(max_iter: Any, tol: Any, loglik_tol: Any) -> None:
    """A positive integer ``max_iter`` and positive finite tolerances, or a ParameterError naming the option.

    A tolerance is any real number (Python or NumPy, such as ``np.float32(1e-4)``); a bool is not one.
    """
    check_count(max_iter, "max_iter", 1, MAX_ITER_LIMIT,
                "an EM that has not converged in that many E-steps will not; loosen tol or check the data")
    for label, value in (("tol", tol), ("loglik_tol", loglik_tol)):
        check_positive(value, label)
