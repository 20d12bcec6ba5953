"""Marginal maximum-likelihood fits of the 1PL, 2PL and 3PL models.

The E-step runs in the korvane kernels (posterior weights over the grid and
the items x nodes expected counts); the M-step is a vectorised Newton (Fisher
scoring for the 3PL) update of every item at once on those counts; the EM
iteration is accelerated by SQUAREM (:mod:`._em`).  The ability distribution
is N(0, 1), integrated on an equally spaced grid with normal weights.

Internally each item is parameterised by slope a and intercept d, with
z = a * theta + d (so the usual difficulty is b = -d / a), and for the 3PL
by gamma = logit(c): every real vector is a valid model, which is what the
extrapolation steps need.
"""

from __future__ import annotations

import math
import warnings
from typing import Any, Callable, Sequence

import numpy as np

from ._dasktypes import is_dask_collection
from ._dichotomous import (_Data, _covariance, _estep_2pl, _estep_3pl, _information_2pl, _information_3pl,
                           _mstep_1pl, _mstep_2pl, _mstep_3pl, _safe_slope, _se, _sigmoid, _start_values)
from ._em import EStepResult, run_em
from ._fitoptions import LOGLIK_TOL, MAX_ITER, TOL, check_em_options
from ._intake import _names_list, as_responses, item_counts, report_problems
from ._model import IRTModel
from ._quadrature import DEFAULT_LIMIT, DEFAULT_NODES, normal_grid
from .errors import DataWarning, ParameterError, ResponseError

__all__ = ["fit", "marginal_loglik"]

_MODELS = ("1pl", "2pl", "3pl")


def marginal_loglik(responses: Any, discrimination: Any, difficulty: Any, guessing: Any = None, *,
                    n_quadpts: int = DEFAULT_NODES, missing: Any = None) -> float:
    """Marginal log-likelihood of responses under known item parameters and a N(0, 1) ability.

    Parameters
    ----------
    responses : array-like
        Persons in rows, items in columns (see :func:`korvane_irt.as_responses`).
    discrimination, difficulty : array-like
        Item slopes a and locations b, z = a (theta - b).
    guessing : array-like, optional
        Lower asymptotes (3PL).
    n_quadpts : int, default 61
        Nodes of the equally spaced grid on [-6, 6].
    missing : number or sequence, optional
        Codes that mean "not answered".

    Returns
    -------
    float
        sum over persons of log sum_q w_q P(x_i | theta_q).
    """
    from ._intake import as_parameter

    resp = as_responses(responses, missing=missing, check=False)
    k = resp.n_items
    a = as_parameter(discrimination, k, "discrimination")
    b = as_parameter(difficulty, k, "difficulty")
    nodes, weights = normal_grid(n_quadpts)
    data = _Data(resp.matrix, nodes, weights)
    if guessing is None:
        return _estep_2pl(data, a, b).loglik
    c = as_parameter(guessing, k, "guessing")
    return _estep_3pl(data, a, b, c).loglik


def _fit_general(responses: Any, model: Any, *, missing: Any, item_names: Sequence[str] | None, n_quadpts: int,
                 max_iter: int, tol: float, loglik_tol: float, accelerate: bool, se: bool,
                 equal_slopes: bool) -> IRTModel:
    """Polytomous, mixed-format and constrained fits through the item families."""
    from ._general import fit_general
    from ._model import general_model

    check_em_options(max_iter, tol, loglik_tol)
    nodes, weights = normal_grid(n_quadpts)
    resp = as_responses(responses, missing=missing, model=None, item_names=item_names, check=False)
    fields = fit_general(resp.matrix, resp.item_names, model, equal_slopes=bool(equal_slopes),
                         n_quadpts=n_quadpts, max_iter=max_iter, tol=tol, loglik_tol=loglik_tol,
                         accelerate=accelerate, se=se, nodes=nodes, weights=weights)
    bank = fields.pop("bank")
    return general_model(bank, **fields)


def fit(
    responses: Any,
    model: str = "2pl",
    *,
    missing: Any = None,
    item_names: Sequence[str] | None = None,
    n_quadpts: int = DEFAULT_NODES,
    max_iter: int = MAX_ITER,
    tol: float = TOL,
    loglik_tol: float = LOGLIK_TOL,
    accelerate: bool = True,
    guessing_prior: tuple[float, float] = (5.0, 17.0),
    se: bool = True,
    start: dict[str, Any] | None = None,
    equal_slopes: bool = False,
) -> IRTModel:
    """Fit a unidimensional IRT model of any item families by marginal maximum likelihood.

    The ability distribution is N(0, 1), integrated on ``n_quadpts`` equally
    spaced nodes on [-6, 6] with normal weights.  The logit is
    z = a (theta - b); "1pl" has one slope shared by all items, "2pl" one
    slope per item, "3pl" adds a lower asymptote c per item with a
    Beta(``guessing_prior``) prior (a penalised, maximum a posteriori fit), so
    that c stays away from 0 and 1 when the data say little about it.

    Parameters
    ----------
    responses : array-like
        Persons in rows, items in columns; codes 0/1 for dichotomous items,
        consecutive integers for polytomous ones; NaN, negative codes,
        masked entries and ``missing`` codes are missing answers.  NumPy
        arrays, lists, pandas DataFrames and masked arrays are accepted; a
        Dask array or DataFrame is fitted on the Dask cluster
        (:func:`korvane_irt.distributed.fit`, every model but the plain "3pl").
    model : str, list or dict, default "2pl"
        The item model: one family name for every item, a list with one per
        item, or a dict by item name (a mixed-format test).  Families:
        "1pl", "2pl", "3pl", "graded" (Samejima), "gpcm" (generalized
        partial credit), "pcm" (partial credit, one common slope), "rsm"
        (rating scale: one slope and one set of category thresholds per
        block of rating-scale items with the same number of categories, and
        a location per item) and "nominal" (Bock); see
        :mod:`korvane_irt.families`.  A polytomous item takes consecutive
        integer codes (1..5 is fine): its lowest observed code is category 0.
    missing : number or sequence of numbers, optional
        Codes that mean "not answered" (for instance 9).
    item_names : sequence of str, optional
        Item names (default: DataFrame column names or item1, item2, ...).
    n_quadpts : int, default 61
        Number of quadrature nodes (at least 5).
    max_iter : int, default 1000
        Maximum number of E-steps.
    tol : float, default 1e-4
        Convergence: largest change of any parameter (slope, intercept, logit
        of c) over an accelerated cycle ...
    loglik_tol : float, default 1e-9
        ... and relative change of the log-likelihood, both below their tolerance.
    accelerate : bool, default True
        SQUAREM acceleration (False: plain EM, much slower).
    guessing_prior : (float, float), default (5, 17)
        Beta prior parameters of c for the 3PL (mode 0.2).
    se : bool, default True
        Compute standard errors and the covariance matrix from the observed
        information of the marginal likelihood.
    start : dict, optional
        Start values ``{"discrimination": ..., "difficulty": ..., "guessing": ...}``
        (1PL, 2PL and 3PL fits).
    equal_slopes : bool, default False
        One common slope for every item that has a slope.

    Returns
    -------
    IRTModel
        Estimates, standard errors, covariance, log-likelihood, AIC, BIC,
        iterations and convergence flag; ``.items`` is the table of it all.

    Raises
    ------
    ResponseError
        Unusable responses (codes other than 0/1 for a dichotomous item, a
        polytomous item with a code between its lowest and highest that
        nobody gave, items nobody answered, items without variance, fewer
        than two persons).
    ParameterError
        Unknown model or invalid options.
    KernelError
        A kernel failed.

    Examples
    --------
    >>> import korvane_irt as irt
    >>> m = irt.fit(irt.datasets.load_lsat6(), "2pl")
    >>> round(m.loglik, 2)
    -2466.65
    """
    if is_dask_collection(responses):
        from . import distributed

        return distributed.fit(responses, model, missing=missing, item_names=item_names, n_quadpts=n_quadpts,
                               max_iter=max_iter, tol=tol, loglik_tol=loglik_tol, accelerate=accelerate,
                               se=se, start=start, equal_slopes=equal_slopes)
    kind = str(model).lower() if isinstance(model, str) else ""
    if kind == "2pl" and equal_slopes:
        kind = "1pl"
    if kind not in _MODELS or (equal_slopes and kind == "3pl"):
        return _fit_general(responses, model, missing=missing, item_names=item_names, n_quadpts=n_quadpts,
                            max_iter=max_iter, tol=tol, loglik_tol=loglik_tol, accelerate=accelerate, se=se,
                            equal_slopes=equal_slopes)
    check_em_options(max_iter, tol, loglik_tol)
    alpha, beta = (float(v) for v in guessing_prior)
    if not (alpha >= 1.0 and beta >= 1.0):
        raise ParameterError(f"guessing_prior must be two numbers of at least 1 (Beta parameters), not {guessing_prior!r}")
    nodes, weights = normal_grid(n_quadpts)

    resp = as_responses(responses, missing=missing, model=kind, item_names=item_names, check=False)
    X = resp.matrix
    n_persons, n_items = X.shape
    lo = int(X.min())
    report_problems(X, resp.item_names, lo, kind, may_be_transposed=True, items=False, stacklevel=3)
    if n_persons < 2:
        raise ResponseError("at least two persons are needed to fit a model")
    answered, correct, _ = item_counts(X, lo)
    names = resp.item_names
    nobody = [names[j] for j in np.flatnonzero(answered == 0)]
    if nobody:
        raise ResponseError(f"nobody answered the items {_names_list(nobody)}; remove them before fitting")
    flat = [names[j] for j in np.flatnonzero((correct == 0) | (correct == answered))]
    if flat:
        what = ["all wrong" if correct[names.index(s)] == 0 else "all right" for s in flat]
        detail = ", ".join(f"{s} ({w})" for s, w in zip(flat[:8], what[:8]))
        raise ResponseError(
            f"every answer to the items {detail}{' ...' if len(flat) > 8 else ''} is the same, so their "
            "parameters have no finite estimate; remove these items before fitting"
        )

    data = _Data(X, nodes, weights)
    a0, d0 = _start_values(X, answered, correct)
    if start:
        from ._intake import as_parameter

        if "discrimination" in start:
            a0 = as_parameter(start["discrimination"], n_items, "start discrimination")
        if "difficulty" in start:
            d0 = -a0 * as_parameter(start["difficulty"], n_items, "start difficulty")
    log_prior: Callable[[np.ndarray], float] | None = None

    if kind == "2pl":
        def unpack2(p: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
            return p[:n_items], p[n_items:]

        def e_step(p: np.ndarray) -> EStepResult:
            a, d = unpack2(p)
            return _estep_2pl(data, a, -d / _safe_slope(a))

        def m_step(est: EStepResult, p: np.ndarray) -> np.ndarray:
            a, d = _mstep_2pl(est.r, est.n, nodes, *unpack2(p))
            return np.concatenate([a, d])

        x0 = np.concatenate([a0, d0])
    elif kind == "1pl":
        def e_step(p: np.ndarray) -> EStepResult:
            a = np.full(n_items, p[0])
            return _estep_2pl(data, a, -p[1:] / _safe_slope(a))

        def m_step(est: EStepResult, p: np.ndarray) -> np.ndarray:
            a, d = _mstep_1pl(est.r, est.n, nodes, float(p[0]), p[1:])
            return np.concatenate([[a], d])

        x0 = np.concatenate([[float(np.mean(a0))], d0])
    else:
        def unpack3(p: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
            return p[:n_items], p[n_items:2 * n_items], p[2 * n_items:]

        def e_step(p: np.ndarray) -> EStepResult:
            a, d, g = unpack3(p)
            return _estep_3pl(data, a, -d / _safe_slope(a), _sigmoid(g))

        def m_step(est: EStepResult, p: np.ndarray) -> np.ndarray:
            a, d, g = _mstep_3pl(est.r, est.n, nodes, *unpack3(p), alpha, beta)
            return np.concatenate([a, d, g])

        def prior_3pl(p: np.ndarray) -> float:
            c = _sigmoid(p[2 * n_items:])
            return float(np.sum((alpha - 1.0) * np.log(c) + (beta - 1.0) * np.log1p(-c)))

        log_prior = prior_3pl

        c0 = (alpha - 1.0) / (alpha + beta - 2.0) if alpha + beta > 2.0 else 0.1
        g0 = np.full(n_items, math.log(c0 / (1.0 - c0)))
        if start and "guessing" in start:
            from ._intake import as_parameter

            cs = np.clip(as_parameter(start["guessing"], n_items, "start guessing"), 1e-4, 1 - 1e-4)
            g0 = np.log(cs / (1.0 - cs))
        # start from a short 2PL fit, with the intercepts shifted for the asymptote
        pre = run_em(
            lambda p: _estep_2pl(data, p[:n_items], -p[n_items:] / _safe_slope(p[:n_items])),
            lambda est, p: np.concatenate(_mstep_2pl(est.r, est.n, nodes, p[:n_items], p[n_items:])),
            np.concatenate([a0, d0]), max_iter=30, tol=1e-3, loglik_tol=1e-6,
        )
        x0 = np.concatenate([pre.params[:n_items] * 1.2, pre.params[n_items:] - 0.5, g0])

    result = run_em(e_step, m_step, x0, max_iter=max_iter, tol=tol, loglik_tol=loglik_tol,
                    accelerate=accelerate, log_prior=log_prior)
    p = result.params
    if not result.converged:
        warnings.warn(
            f"the EM did not converge within max_iter={max_iter} E-steps; raise max_iter or loosen tol",
            DataWarning,
            stacklevel=2,
        )

    if kind == "2pl":
        a, d = p[:n_items], p[n_items:]
        c = np.zeros(n_items)
        n_par = 2 * n_items
    elif kind == "1pl":
        a, d = np.full(n_items, p[0]), p[1:]
        c = np.zeros(n_items)
        n_par = n_items + 1
    else:
        a, d = p[:n_items], p[n_items:2 * n_items]
        c = _sigmoid(p[2 * n_items:])
        n_par = 3 * n_items
    b = -d / _safe_slope(a)

    cov = se_a = se_b = se_c = None
    param_names: tuple[str, ...] | None = None
    loglik = float(result.estep.loglik)
    if se:
        if kind == "3pl":
            info, est = _information_3pl(data, a, d, c, alpha, beta)
            p_item = 3
        else:
            info, est = _information_2pl(data, a, d)
            p_item = 2
        loglik = float(est.loglik)
        # natural item-major (a_j, d_j[, c_j]) -> reported (a..., b..., [c...]) or (a, b...) for 1PL
        if kind == "1pl":
            J1 = np.zeros((2 * n_items, n_items + 1))
            J1[0::2, 0] = 1.0
            J1[1::2, 1:] = np.eye(n_items)
            info = J1.T @ info @ J1
            cov_nat = _covariance(info)
            T = np.zeros((n_items + 1, n_items + 1))
            T[0, 0] = 1.0
            T[1:, 0] = d / a[0] ** 2
            T[1:, 1:] = np.eye(n_items) * (-1.0 / a[0])
            cov = T @ cov_nat @ T.T
            s = _se(cov)
            se_a = np.full(n_items, s[0])
            se_b = s[1:]
            param_names = ("a",) + tuple(f"b[{nm}]" for nm in names)
        else:
            cov_nat = _covariance(info)
            m = p_item * n_items
            T = np.zeros((m, m))
            for j in range(n_items):
                T[j, p_item * j] = 1.0
                T[n_items + j, p_item * j] = d[j] / a[j] ** 2
                T[n_items + j, p_item * j + 1] = -1.0 / a[j]
                if p_item == 3:
                    T[2 * n_items + j, p_item * j + 2] = 1.0
            cov = T @ cov_nat @ T.T
            s = _se(cov)
            se_a, se_b = s[:n_items], s[n_items:2 * n_items]
            se_c = s[2 * n_items:] if p_item == 3 else None
            param_names = tuple(f"a[{nm}]" for nm in names) + tuple(f"b[{nm}]" for nm in names)
            if p_item == 3:
                param_names += tuple(f"c[{nm}]" for nm in names)

    return IRTModel(
        kind=kind,
        discrimination=a,
        difficulty=b,
        guessing=c,
        item_names=names,
        se_discrimination=se_a,
        se_difficulty=se_b,
        se_guessing=se_c,
        loglik=loglik,
        aic=-2.0 * loglik + 2.0 * n_par,
        bic=-2.0 * loglik + n_par * math.log(n_persons),
        n_iter=result.n_iter,
        converged=result.converged,
        n_persons=n_persons,
        covariance=cov,
        parameter_names=param_names,
        n_parameters=n_par,
        n_quadpts=int(n_quadpts),
        guessing_prior=(alpha, beta) if kind == "3pl" else None,
    )
