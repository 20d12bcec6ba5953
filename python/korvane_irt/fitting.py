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

import korvane

from ._em import EStepResult, run_em
from .distributed import _is_dask_array
from ._intake import _names_list, as_responses, item_counts, report_problems
from ._model import IRTModel
from ._quadrature import DEFAULT_LIMIT, DEFAULT_NODES, normal_grid
from .errors import DataWarning, ParameterError, ResponseError, kernel_call

__all__ = ["fit", "marginal_loglik"]

_MODELS = ("1pl", "2pl", "3pl")
_LOG1P_GUARD = math.log1p(1e-10)  # e_step_complete adds 1e-10 to every (unit) weight


def _sigmoid(z: np.ndarray) -> np.ndarray:
    return np.exp(-np.logaddexp(0.0, -z))


class _Data:
    """Everything about the responses an E-step needs, prepared once per fit."""

    def __init__(self, matrix: np.ndarray, nodes: np.ndarray, weights: np.ndarray) -> None:
        self.X = matrix
        self.nodes = nodes
        self.weights = weights
        self.log_weights = np.log(weights)
        self.ones = np.ones_like(nodes)
        # e_step_complete multiplies by the N(0, 1) density itself; with unit
        # weights its marginal is sum_q L(theta_q) phi(theta_q) (1 + 1e-10).
        density = np.exp(-0.5 * nodes * nodes) / math.sqrt(2.0 * math.pi)
        self.log_density_sum = float(math.log(density.sum()))
        self.n_persons = matrix.shape[0]
        lo = int(matrix.min())
        self.has_missing = lo < 0
        self.answered = (matrix >= 0) if self.has_missing else None


def _posterior_from_loglik(L: np.ndarray, log_weights: np.ndarray) -> tuple[np.ndarray, float]:
    L += log_weights
    m = L.max(axis=1, keepdims=True)
    np.subtract(L, m, out=L)
    np.exp(L, out=L)
    s = L.sum(axis=1, keepdims=True)
    L /= s
    return L, float(np.sum(np.log(s[:, 0]) + m[:, 0]))


def _estep_2pl(data: _Data, a: np.ndarray, b: np.ndarray, keep: bool = False) -> EStepResult:
    post, marginal = kernel_call(korvane.e_step_complete, data.X, data.nodes, data.ones, a, b, 0.0, 1.0)
    if np.all(marginal > 0.0) and np.all(np.isfinite(marginal)):
        loglik = float(np.sum(np.log(marginal))) - data.n_persons * (data.log_density_sum + _LOG1P_GUARD)
    else:  # long tests: the likelihood itself underflows, work in logs
        L = kernel_call(korvane.compute_log_likelihoods_2pl, data.X, data.nodes, a, b)
        post, loglik = _posterior_from_loglik(L, data.log_weights)
    r, n = kernel_call(korvane.compute_expected_counts_parallel, data.X, post)
    return EStepResult(r=r, n=n, loglik=loglik, posterior=post if keep else None)


def _estep_3pl(data: _Data, a: np.ndarray, b: np.ndarray, c: np.ndarray, keep: bool = False) -> EStepResult:
    L = kernel_call(korvane.compute_log_likelihoods_3pl, data.X, data.nodes, a, b, c)
    post, loglik = _posterior_from_loglik(L, data.log_weights)
    r, n = kernel_call(korvane.compute_expected_counts_parallel, data.X, post)
    return EStepResult(r=r, n=n, loglik=loglik, posterior=post if keep else None)


def _safe_slope(a: np.ndarray) -> np.ndarray:
    tiny = 1e-8
    return np.where(np.abs(a) < tiny, np.where(a < 0, -tiny, tiny), a)


# ----------------------------------------------------------------------------
# M-steps: maximise sum_k r_jk log P_jk + (n_jk - r_jk) log(1 - P_jk) per item.


def _item_objective(r: np.ndarray, n: np.ndarray, z: np.ndarray) -> np.ndarray:
    # r z - n log(1 + e^z), the binomial log-likelihood in logit form
    return np.sum(r * z - n * np.logaddexp(0.0, z), axis=1)


def _mstep_2pl(r: np.ndarray, n: np.ndarray, nodes: np.ndarray, a: np.ndarray, d: np.ndarray,
               max_newton: int = 30) -> tuple[np.ndarray, np.ndarray]:
    a = a.copy()
    d = d.copy()
    t = nodes[None, :]
    z = a[:, None] * t + d[:, None]
    f = _item_objective(r, n, z)
    for _ in range(max_newton):
        P = _sigmoid(z)
        W = n * P * (1.0 - P)
        D = r - n * P
        ga = D @ nodes
        gd = D.sum(axis=1)
        haa = W @ (nodes * nodes)
        had = W @ nodes
        hdd = W.sum(axis=1)
        det = haa * hdd - had * had
        ok = det > 1e-300
        det = np.where(ok, det, 1.0)
        sa = np.where(ok, (hdd * ga - had * gd) / det, 0.0)
        sd = np.where(ok, (haa * gd - had * ga) / det, 0.0)
        big = np.maximum(np.abs(sa), np.abs(sd))
        scale = np.where(big > 5.0, 5.0 / np.maximum(big, 1e-300), 1.0)
        sa *= scale
        sd *= scale
        step = 1.0
        for _half in range(20):
            a_new = a + step * sa
            d_new = d + step * sd
            z_new = a_new[:, None] * t + d_new[:, None]
            f_new = _item_objective(r, n, z_new)
            worse = f_new < f - 1e-12 * np.abs(f)
            if not worse.any():
                break
            # keep the improved items, shrink the step of the others
            sa = np.where(worse, sa * 0.5, sa)
            sd = np.where(worse, sd * 0.5, sd)
        a, d, z, f = a_new, d_new, z_new, f_new
        if float(np.max(np.abs(np.concatenate([sa, sd])), initial=0.0)) < 1e-10:
            break
    return a, d


def _mstep_1pl(r: np.ndarray, n: np.ndarray, nodes: np.ndarray, a: float, d: np.ndarray,
               max_newton: int = 30) -> tuple[float, np.ndarray]:
    d = d.copy()
    t = nodes[None, :]

    def objective(a_: float, d_: np.ndarray) -> float:
        return float(_item_objective(r, n, a_ * t + d_[:, None]).sum())

    f = objective(a, d)
    for _ in range(max_newton):
        P = _sigmoid(a * t + d[:, None])
        W = n * P * (1.0 - P)
        D = r - n * P
        ga = float(np.sum(D @ nodes))
        gd = D.sum(axis=1)
        haa = float(np.sum(W @ (nodes * nodes)))
        had = W @ nodes
        hdd = np.maximum(W.sum(axis=1), 1e-300)
        # arrowhead system: eliminate the intercepts
        schur = haa - float(np.sum(had * had / hdd))
        sa = (ga - float(np.sum(had * gd / hdd))) / schur if schur > 1e-300 else 0.0
        sd = (gd - had * sa) / hdd
        big = max(abs(sa), float(np.max(np.abs(sd), initial=0.0)))
        if big > 5.0:
            sa *= 5.0 / big
            sd = sd * (5.0 / big)
        step = 1.0
        for _half in range(30):
            f_new = objective(a + step * sa, d + step * sd)
            if f_new >= f - 1e-12 * abs(f):
                break
            step *= 0.5
        a, d, f = a + step * sa, d + step * sd, f_new
        if step * big < 1e-10:
            break
    return a, d


def _p3(a: np.ndarray, d: np.ndarray, c: np.ndarray, nodes: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    s = _sigmoid(a[:, None] * nodes[None, :] + d[:, None])
    P = c[:, None] + (1.0 - c[:, None]) * s
    return s, np.clip(P, 1e-12, 1.0 - 1e-12)


def _objective_3pl(r: np.ndarray, n: np.ndarray, a: np.ndarray, d: np.ndarray, g: np.ndarray,
                   nodes: np.ndarray, alpha: float, beta: float) -> np.ndarray:
    c = _sigmoid(g)
    _, P = _p3(a, d, c, nodes)
    ll = np.sum(r * np.log(P) + (n - r) * np.log1p(-P), axis=1)
    return ll + (alpha - 1.0) * np.log(c) + (beta - 1.0) * np.log1p(-c)


def _mstep_3pl(r: np.ndarray, n: np.ndarray, nodes: np.ndarray, a: np.ndarray, d: np.ndarray, g: np.ndarray,
               alpha: float, beta: float, max_newton: int = 30) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    a, d, g = a.copy(), d.copy(), g.copy()
    f = _objective_3pl(r, n, a, d, g, nodes, alpha, beta)
    t = nodes[None, :]
    for _ in range(max_newton):
        c = _sigmoid(g)
        s, P = _p3(a, d, c, nodes)
        ds = s * (1.0 - s)
        cc = c[:, None]
        dPa = (1.0 - cc) * ds * t
        dPd = (1.0 - cc) * ds
        dPg = (1.0 - s) * (cc * (1.0 - cc))
        V = P * (1.0 - P)
        res = (r - n * P) / V
        wn = n / V
        grads = [np.sum(res * x, axis=1) for x in (dPa, dPd, dPg)]
        grads[2] = grads[2] + (alpha - 1.0) * (1.0 - c) - (beta - 1.0) * c
        g_vec = np.stack(grads, axis=1)
        parts = (dPa, dPd, dPg)
        H = np.empty((a.size, 3, 3))
        for i in range(3):
            for j in range(i, 3):
                H[:, i, j] = H[:, j, i] = np.sum(wn * parts[i] * parts[j], axis=1)
        H[:, 2, 2] += (alpha + beta - 2.0) * c * (1.0 - c)
        H[:, [0, 1, 2], [0, 1, 2]] += 1e-12
        try:
            step = np.linalg.solve(H, g_vec[:, :, None])[:, :, 0]
        except np.linalg.LinAlgError:
            step = g_vec * 1e-3
        big = np.max(np.abs(step), axis=1)
        step *= np.where(big > 2.0, 2.0 / np.maximum(big, 1e-300), 1.0)[:, None]
        for _half in range(30):
            a_new, d_new, g_new = a + step[:, 0], d + step[:, 1], g + step[:, 2]
            f_new = _objective_3pl(r, n, a_new, d_new, g_new, nodes, alpha, beta)
            worse = ~(f_new >= f - 1e-12 * np.abs(f))
            if not worse.any():
                break
            step = np.where(worse[:, None], step * 0.5, step)
        else:
            a_new = np.where(worse, a, a_new)
            d_new = np.where(worse, d, d_new)
            g_new = np.where(worse, g, g_new)
            f_new = np.where(worse, f, f_new)
        a, d, g, f = a_new, d_new, g_new, f_new
        if float(np.max(np.abs(step), initial=0.0)) < 1e-10:
            break
    return a, d, g


# ----------------------------------------------------------------------------
# Observed information of the marginal log-likelihood (Louis' identity).


def _louis_information(data: _Data, post: np.ndarray, P: np.ndarray, G: np.ndarray, Hc: np.ndarray,
                       logit_scores: bool) -> np.ndarray:
    """Observed information in the item-major natural parameters.

    I = sum_i E_i[-d2 log f(x_i, theta)] - sum_i Cov_i[d log f(x_i, theta)],
    with the complete-data score of person i at node q for item j equal to
    A_ij (x_ij - P_jq) G_jq.  ``Hc`` holds the first term per item (n_items, p, p).
    """
    X = data.X
    n_items, n_quad, p = G.shape
    A = data.answered
    Xf = np.where(X == 1, 1.0, 0.0)
    # sum_i m_i m_i^T, m_i the posterior mean score of person i
    M = np.empty((X.shape[0], n_items, p))
    for al in range(p):
        M[:, :, al] = Xf * (post @ G[:, :, al].T) - post @ (P * G[:, :, al]).T
    if A is not None:
        M *= A[:, :, None]
    M2 = M.reshape(X.shape[0], n_items * p)
    outer = M2.T @ M2
    # sum_i E_i[s s^T] = sum_q sum_i pi_iq U_iq U_iq^T (G_q G_q^T), U_iqj = A_ij (x_ij - P_jq)
    ess = np.zeros((n_items, p, n_items, p))
    if logit_scores and A is None:
        # 2PL without missing answers: G = (theta, 1) for every item, expand the product
        nq = post.sum(axis=0)
        fs = {(0, 0): data.nodes ** 2, (0, 1): data.nodes, (1, 1): np.ones_like(data.nodes)}
        for (al, be), fq in fs.items():
            gi = post @ fq
            B = post @ (P * fq).T
            XB = Xf.T @ B
            blk = (Xf * gi[:, None]).T @ Xf - XB - XB.T + (P * (fq * nq)) @ P.T
            ess[:, al, :, be] = blk
            ess[:, be, :, al] = blk.T
    else:
        Af = A.astype(np.float64) if A is not None else None
        for q in range(n_quad):
            U = Xf - P[:, q]
            if Af is not None:
                U *= Af
            Wq = (U * post[:, q:q + 1]).T @ U
            Gq = G[:, q, :]
            ess += Wq[:, None, :, None] * Gq[:, :, None, None] * Gq[None, None, :, :]
    info = outer - ess.reshape(n_items * p, n_items * p)
    for j in range(n_items):
        info[j * p:(j + 1) * p, j * p:(j + 1) * p] += Hc[j]
    return 0.5 * (info + info.T)


def _information_2pl(data: _Data, a: np.ndarray, d: np.ndarray) -> tuple[np.ndarray, EStepResult]:
    b = -d / _safe_slope(a)
    est = _estep_2pl(data, a, b, keep=True)
    P = _sigmoid(a[:, None] * data.nodes[None, :] + d[:, None])
    n_items, n_quad = P.shape
    G = np.empty((n_items, n_quad, 2))
    G[:, :, 0] = data.nodes[None, :]
    G[:, :, 1] = 1.0
    W = est.n * P * (1.0 - P)
    Hc = np.empty((n_items, 2, 2))
    Hc[:, 0, 0] = W @ data.nodes ** 2
    Hc[:, 0, 1] = Hc[:, 1, 0] = W @ data.nodes
    Hc[:, 1, 1] = W.sum(axis=1)
    assert est.posterior is not None
    return _louis_information(data, est.posterior, P, G, Hc, True), est


def _information_3pl(data: _Data, a: np.ndarray, d: np.ndarray, c: np.ndarray, alpha: float,
                     beta: float) -> tuple[np.ndarray, EStepResult]:
    b = -d / _safe_slope(a)
    est = _estep_3pl(data, a, b, c, keep=True)
    t = data.nodes[None, :]
    s, P = _p3(a, d, c, data.nodes)
    cc = c[:, None]
    ds = s * (1.0 - s)
    dds = ds * (1.0 - 2.0 * s)
    dP = [(1.0 - cc) * ds * t, (1.0 - cc) * ds, 1.0 - s]
    d2P = {(0, 0): (1.0 - cc) * dds * t * t, (0, 1): (1.0 - cc) * dds * t, (1, 1): (1.0 - cc) * dds,
           (0, 2): -ds * t, (1, 2): -ds, (2, 2): np.zeros_like(s)}
    V = P * (1.0 - P)
    G = np.stack([x / V for x in dP], axis=2)
    r, n = est.r, est.n
    Hc = np.empty((a.size, 3, 3))
    for i in range(3):
        for j in range(i, 3):
            first = dP[i] * dP[j]
            val = r * (first / P ** 2 - d2P[(i, j)] / P) + (n - r) * (first / (1.0 - P) ** 2 + d2P[(i, j)] / (1.0 - P))
            Hc[:, i, j] = Hc[:, j, i] = val.sum(axis=1)
    Hc[:, 2, 2] += (alpha - 1.0) / c ** 2 + (beta - 1.0) / (1.0 - c) ** 2
    assert est.posterior is not None
    return _louis_information(data, est.posterior, P, G, Hc, False), est


def _covariance(info: np.ndarray) -> np.ndarray:
    try:
        cov = np.linalg.inv(info)
    except np.linalg.LinAlgError:
        return np.full_like(info, np.nan)
    if not np.all(np.isfinite(cov)) or np.any(np.diag(cov) <= 0):
        warnings.warn(
            "the observed information matrix is not positive definite; standard errors are unreliable "
            "(the model may be over-parameterised for these data)",
            DataWarning,
            stacklevel=4,
        )
    return cov


def _se(cov: np.ndarray) -> np.ndarray:
    dg = np.diag(cov)
    return np.where(dg > 0, np.sqrt(np.abs(dg)), np.nan)


# ----------------------------------------------------------------------------


def _start_values(matrix: np.ndarray, answered: np.ndarray, correct: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    p = np.clip((correct + 0.5) / (answered + 1.0), 0.02, 0.98)
    a = np.ones(matrix.shape[1])
    d = np.log(p / (1.0 - p)) * math.sqrt(1.0 + (1.0 / 1.702) ** 2)
    return a, d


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


def _check_em_options(max_iter: Any, tol: Any, loglik_tol: Any) -> None:
    if isinstance(max_iter, bool) or not isinstance(max_iter, (int, np.integer)) or max_iter < 1:
        raise ParameterError(f"max_iter must be a positive integer, not {max_iter!r}")
    for label, value in (("tol", tol), ("loglik_tol", loglik_tol)):
        if not (isinstance(value, (int, float)) and np.isfinite(value) and value > 0):
            raise ParameterError(f"{label} must be a positive number, not {value!r}")


def _fit_general(responses: Any, model: Any, *, missing: Any, item_names: Sequence[str] | None, n_quadpts: int,
                 max_iter: int, tol: float, loglik_tol: float, accelerate: bool, se: bool,
                 equal_slopes: bool) -> IRTModel:
    """Polytomous, mixed-format and constrained fits through the item families."""
    from ._general import fit_general
    from ._model import general_model

    _check_em_options(max_iter, tol, loglik_tol)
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
    max_iter: int = 1000,
    tol: float = 1e-4,
    loglik_tol: float = 1e-9,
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
        Persons in rows, items in columns, codes 0/1; NaN, negative codes,
        masked entries and ``missing`` codes are missing answers.  NumPy
        arrays, lists, pandas DataFrames and masked arrays are accepted; a
        Dask array or DataFrame is fitted on the Dask cluster
        (:func:`korvane_irt.distributed.fit`, 1PL and 2PL).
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
        Unusable responses (codes other than 0/1, items nobody answered, items
        without variance, fewer than two persons).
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
    if _is_dask_array(responses):
        from . import distributed

        return distributed.fit(responses, model, missing=missing, item_names=item_names, n_quadpts=n_quadpts,
                               max_iter=max_iter, tol=tol, loglik_tol=loglik_tol, accelerate=accelerate,
                               se=se, start=start)
    kind = str(model).lower() if isinstance(model, str) else ""
    if kind == "2pl" and equal_slopes:
        kind = "1pl"
    if kind not in _MODELS or (equal_slopes and kind == "3pl"):
        return _fit_general(responses, model, missing=missing, item_names=item_names, n_quadpts=n_quadpts,
                            max_iter=max_iter, tol=tol, loglik_tol=loglik_tol, accelerate=accelerate, se=se,
                            equal_slopes=equal_slopes)
    if isinstance(max_iter, bool) or not isinstance(max_iter, (int, np.integer)) or max_iter < 1:
        raise ParameterError(f"max_iter must be a positive integer, not {max_iter!r}")
    for label, value in (("tol", tol), ("loglik_tol", loglik_tol)):
        if not (isinstance(value, (int, float)) and np.isfinite(value) and value > 0):
            raise ParameterError(f"{label} must be a positive number, not {value!r}")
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
