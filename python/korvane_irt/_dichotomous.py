"""The 1PL, 2PL and 3PL fits' numerics, shared by the in-process fit and the Dask fit.

E-steps through the korvane kernels (expected counts r and n per item and
node, marginal log-likelihood), the Newton M-steps on those counts, the
observed information by Louis' identity, the covariance and the start
values.  Items are parameterised by slope a and intercept d, z = a theta + d,
and for the 3PL by gamma = logit(c).
"""

from __future__ import annotations

import math
import warnings

import numpy as np

import korvane

from ._em import EStepResult
from .errors import DataWarning, kernel_call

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
