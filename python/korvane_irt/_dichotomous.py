"""The 1PL, 2PL and 3PL fits' numerics, shared by the in-process fit and the Dask fit.

E-steps through the korvane kernels (expected counts r and n per item and
node, marginal log-likelihood), the Newton M-steps on those counts, the
observed information by Louis' identity, the covariance and the start
values.  Items are parameterised by slope a and intercept d, z = a theta + d,
and for the 3PL by gamma = logit(c).
"""

from __future__ import annotations

import math

import numpy as np

import korvane

from ._em import EStepResult
from .errors import kernel_call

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


def _item_major_information(data: _Data, family: str, params: np.ndarray) -> tuple[np.ndarray, EStepResult]:
    """Observed information of the marginal likelihood, item by item in each item's own parameters.

    Louis' identity, I = sum_i E_i[-d2 log f] - sum_i (E_i[s s^T] - g_i g_i^T),
    with the person sums taken by the native table kernels in one pass over
    the persons (no persons x nodes posterior is kept).  Returns the
    information (rows and columns item-major: item 1's parameters, then item
    2's, ...) and the E-step at the parameters (expected right answers r and
    answers n per item and node, and the marginal log-likelihood).
    """
    from ._bank import ItemBank
    from ._engine import ParameterMap, complete_information
    from ._sources import InProcessSource, observed_parts

    n_items, p = params.shape
    bank = ItemBank((family,) * n_items, (2,) * n_items, tuple(params), tuple(f"i{j}" for j in range(n_items)),
                    ((0, 1),) * n_items)
    index = np.arange(n_items * p, dtype=np.int64).reshape(n_items, p)
    pmap = ParameterMap((index,), (np.zeros((n_items, p)),), n_items * p, False)
    table = bank.log_table(data.nodes)
    loglik, counts = InProcessSource(data.X)(table, bank.offsets, data.log_weights)
    scores, _ = bank.score_table(data.nodes)
    ess, outer, _ = observed_parts(data.X, table, bank.offsets, data.log_weights, scores, index)
    info = complete_information(bank, pmap, counts, data.nodes) - ess + outer
    r = counts[1::2]
    est = EStepResult(r=r, n=counts[0::2] + r, loglik=loglik)
    return 0.5 * (info + info.T), est


def _information_2pl(data: _Data, a: np.ndarray, d: np.ndarray) -> tuple[np.ndarray, EStepResult]:
    """Observed information in (a_j, d_j) item by item, and the E-step's log-likelihood."""
    return _item_major_information(data, "2pl", np.stack([a, d], axis=1))


def _information_3pl(data: _Data, a: np.ndarray, d: np.ndarray, c: np.ndarray, alpha: float,
                     beta: float) -> tuple[np.ndarray, EStepResult]:
    """Observed information of the penalised fit in (a_j, d_j, c_j) item by item.

    The family works in g = logit c with a Beta(5, 17) prior; the prior's
    curvature in g is (alpha + beta - 2) c (1 - c), so the family's term is
    swapped for the fit's own prior, and at the maximum (zero gradient)
    the information in c is that in g divided by (dc/dg)^2 = (c (1 - c))^2.
    """
    from .families import get_family

    g = np.log(c) - np.log1p(-c)
    info, est = _item_major_information(data, "3pl", np.stack([a, d, g], axis=1))
    family = get_family("3pl")
    family_curvature = float(getattr(family, "alpha")) + float(getattr(family, "beta")) - 2.0
    cc = c * (1.0 - c)
    idx = 3 * np.arange(a.size) + 2
    info[idx, idx] += ((alpha + beta - 2.0) - family_curvature) * cc
    scale = np.ones(3 * a.size)
    scale[idx] = 1.0 / cc
    return info * scale[:, None] * scale[None, :], est


def _covariance(info: np.ndarray) -> tuple[np.ndarray, str | None]:
    """Inverse information, or NaN everywhere with the reason when it is not positive definite."""
    from ._information import invert_information

    return invert_information(info)


def _se(cov: np.ndarray) -> np.ndarray:
    dg = np.diag(cov)
    return np.where(dg > 0, np.sqrt(np.abs(dg)), np.nan)


# ----------------------------------------------------------------------------


def _start_values(matrix: np.ndarray, answered: np.ndarray, correct: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    p = np.clip((correct + 0.5) / (answered + 1.0), 0.02, 0.98)
    a = np.ones(matrix.shape[1])
    d = np.log(p / (1.0 - p)) * math.sqrt(1.0 + (1.0 / 1.702) ** 2)
    return a, d
