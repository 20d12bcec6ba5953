"""Marginal maximum likelihood for a bank of any mix of item families.

The E-step needs only the table of log category probabilities on the grid
(:meth:`ItemBank.log_table`): a source turns it into the persons' log
marginals and the expected category counts r[j, k, q]
(:mod:`._sources`).  The M-step is Newton's method on those counts, with the
derivatives each family provides, vectorised over the items of a family;
parameters shared between items (the common slope of the 1PL and PCM, the
thresholds of a rating scale block, ``equal_slopes``) and parameters held
fixed are handled by one map from the free parameter vector to the items'
parameters.  The EM loop itself is :func:`._em.run_em` (SQUAREM).
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Callable

import numpy as np

from ._bank import Group, ItemBank
from ._em import EMResult, EStepResult, run_em
from ._priors import PositionPrior, Priors, position_prior

__all__ = ["ParameterMap", "build_map", "m_step", "fit_bank", "item_objective", "complete_information"]


@dataclass(frozen=True, eq=False)
class ParameterMap:
    """Where each item parameter comes from.

    ``index[g]`` is an int64 (n, p) array per group: the position of each
    item parameter in the free vector, or -1 for a parameter held at
    ``fixed[g]``.  Several items may share one position.  ``prior``
    (``priors=`` of the fit) holds a log prior density per free position,
    counted once however many items share the position.
    """

    index: tuple[np.ndarray, ...]
    fixed: tuple[np.ndarray, ...]
    n_free: int
    shared: bool  # some free position is used by more than one item
    prior: PositionPrior | None = None

    def expand(self, bank: ItemBank, free: np.ndarray) -> ItemBank:
        params: list[np.ndarray] = [np.empty(0)] * bank.n_items
        for g, idx, fix in zip(bank.groups, self.index, self.fixed):
            vals = np.where(idx >= 0, free[np.maximum(idx, 0)], fix)
            for row, j in enumerate(g.items):
                params[int(j)] = vals[row].copy()
        return bank.with_params(tuple(params))

    def pack(self, bank: ItemBank) -> np.ndarray:
        """Free vector from a bank's parameters (the mean over the items that share a position)."""
        total = np.zeros(self.n_free)
        count = np.zeros(self.n_free)
        for g, idx in zip(bank.groups, self.index):
            vals = bank.group_params(g)
            ok = idx >= 0
            np.add.at(total, idx[ok], vals[ok])
            np.add.at(count, idx[ok], 1.0)
        return total / np.maximum(count, 1.0)

    def item_index(self, bank: ItemBank) -> tuple[np.ndarray, int]:
        """int64 (n_items, m): free position of every item parameter (-1: not free), and m."""
        m = max(len(p) for p in bank.params)
        out = np.full((bank.n_items, m), -1, dtype=np.int64)
        for g, idx in zip(bank.groups, self.index):
            out[g.items, :idx.shape[1]] = idx
        return out, m


def build_map(bank: ItemBank, equal_slopes: bool = False, priors: Priors | None = None) -> ParameterMap:
    """The free parameters of a bank: one per item parameter, except shared and fixed ones.

    A family's :meth:`~Family.shared` positions get one free parameter per
    group (family and number of categories); with ``equal_slopes`` every
    item's slope (the family's ``slope_index``) uses one common free
    parameter; :meth:`~Family.fixed` positions are not free.  ``priors``
    puts the user's slope and intercept priors on the free positions.
    """
    next_free = 0
    common_slope = -1
    index: list[np.ndarray] = []
    fixed: list[np.ndarray] = []
    for g in bank.groups:
        n, p = g.items.size, g.family.n_params(g.n_cat)
        idx = np.full((n, p), -1, dtype=np.int64)
        fix = np.zeros((n, p))
        pinned = g.family.fixed(g.n_cat)
        shared = set(g.family.shared(g.n_cat))
        slope = g.family.slope_index
        for col in range(p):
            if col in pinned:
                fix[:, col] = pinned[col]
            elif equal_slopes and slope is not None and col == slope:
                if common_slope < 0:
                    common_slope = next_free
                    next_free += 1
                idx[:, col] = common_slope
            elif col in shared:
                idx[:, col] = next_free
                next_free += 1
            else:
                idx[:, col] = np.arange(next_free, next_free + n)
                next_free += n
        index.append(idx)
        fixed.append(fix)
    flat = np.concatenate([i[i >= 0] for i in index]) if index else np.empty(0, dtype=np.int64)
    shared_any = bool(flat.size != np.unique(flat).size)
    prior = None if priors is None else position_prior(priors, bank.groups, tuple(index), next_free)
    return ParameterMap(tuple(index), tuple(fixed), next_free, shared_any, prior)


# ----------------------------------------------------------------------------
# The expected complete-data objective of every item and its derivatives.


def _group_counts(bank: ItemBank, g: Group, counts: np.ndarray) -> np.ndarray:
    return counts[bank.rows(g)]  # (n, K, Q)


def item_objective(g: Group, params: np.ndarray, r: np.ndarray, nodes: np.ndarray) -> np.ndarray:
    """sum_k sum_q r_kq log P_k(theta_q) + log prior, per item (n,)."""
    lp = g.family.log_prob(params, g.n_cat, nodes)
    with np.errstate(invalid="ignore"):
        f = np.where(r > 0, r * lp, 0.0).sum(axis=(1, 2))
    prior, _, _ = g.family.log_prior(params, g.n_cat)
    f = f + prior
    return np.where(g.family.valid(params, g.n_cat) & np.isfinite(f), f, -np.inf)


# The most bytes of item derivatives held at once (see _item_derivatives).
_DERIVATIVE_BYTES = 64 << 20


def _item_derivatives(g: Group, params: np.ndarray, r: np.ndarray,
                      nodes: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    # The second derivatives hold n x K x Q x p x p numbers, which grows with
    # the cube of the number of categories: the items of a group go through in
    # blocks of at most _DERIVATIVE_BYTES of them (at least one item at a time).
    n, p = params.shape
    per_item = 8.0 * g.n_cat * nodes.size * p * (p + 1)
    step = max(1, int(_DERIVATIVE_BYTES // per_item))
    f = np.empty(n)
    grad = np.empty((n, p))
    hess = np.empty((n, p, p))
    for lo in range(0, n, step):
        part = slice(lo, min(n, lo + step))
        logp, d1, d2 = g.family.param_derivatives(params[part], g.n_cat, nodes)
        rp = r[part]
        with np.errstate(invalid="ignore"):
            f[part] = np.where(rp > 0, rp * logp, 0.0).sum(axis=(1, 2))
        grad[part] = np.einsum("nkq,nkqa->na", rp, d1)
        hess[part] = np.einsum("nkq,nkqab->nab", rp, d2)
    pf, pg, ph = g.family.log_prior(params, g.n_cat)
    return f + pf, grad + pg, hess + ph


def complete_information(bank: ItemBank, pmap: ParameterMap, counts: np.ndarray,
                         nodes: np.ndarray) -> np.ndarray:
    """Expected complete-data information (minus the Hessian of the M-step objective) in the free parameters."""
    P = pmap.n_free
    info = np.zeros((P, P))
    for g, idx in zip(bank.groups, pmap.index):
        _, _, h = _item_derivatives(g, bank.group_params(g), _group_counts(bank, g, counts), nodes)
        _scatter_hessian(info, idx, -h)
    if pmap.prior is not None:
        _, _, hp = pmap.prior.free_terms(pmap.pack(bank))
        info[np.diag_indices(P)] -= hp
    return info


def _scatter_hessian(out: np.ndarray, idx: np.ndarray, h: np.ndarray) -> None:
    n, p = idx.shape
    for a in range(p):
        for b in range(p):
            ok = (idx[:, a] >= 0) & (idx[:, b] >= 0)
            np.add.at(out, (idx[ok, a], idx[ok, b]), h[ok, a, b])


def _newton_direction(neg_h: np.ndarray, grad: np.ndarray) -> np.ndarray:
    """Solve (-H) s = g with the eigenvalues of -H kept positive (batched over the leading axis)."""
    w, V = np.linalg.eigh(neg_h)
    top = np.maximum(np.abs(w).max(axis=-1, keepdims=True), 1.0)
    w = np.maximum(w, 1e-8 * top)
    coef = np.einsum("...ba,...b->...a", V, grad) / w
    return np.einsum("...ab,...b->...a", V, coef)


_MAX_STEP = 2.0
# Newton steps of the M-step inside the EM loop (see fit_bank).
INNER_NEWTON = 2


def _m_step_independent(bank: ItemBank, pmap: ParameterMap, counts: np.ndarray, nodes: np.ndarray,
                        free: np.ndarray, max_newton: int) -> np.ndarray:
    """Newton per item, all items of a group at once, when no item shares a free parameter."""
    out = free.copy()
    for g, idx, fix in zip(bank.groups, pmap.index, pmap.fixed):
        r = _group_counts(bank, g, counts)
        isfree = idx >= 0
        x = np.where(isfree, out[np.maximum(idx, 0)], fix)

        def objective(params: np.ndarray) -> np.ndarray:
            f = item_objective(g, params, r, nodes)
            return f if pmap.prior is None else f + pmap.prior.item_terms(idx, params)[0]

        f = objective(x)
        for _ in range(max_newton):
            _, grad, hess = _item_derivatives(g, x, r, nodes)
            if pmap.prior is not None:
                _, pg, ph = pmap.prior.item_terms(idx, x)
                grad = grad + pg
                hess = hess + ph[:, :, None] * np.eye(x.shape[1])[None]
            grad = np.where(isfree, grad, 0.0)
            neg = -hess
            mask = isfree[:, :, None] & isfree[:, None, :]
            eye = np.eye(x.shape[1])[None]
            neg = np.where(mask, neg, eye)
            bad = ~np.all(np.isfinite(neg), axis=(1, 2)) | ~np.all(np.isfinite(grad), axis=1)
            neg = np.where(bad[:, None, None], eye, neg)
            grad = np.where(bad[:, None], 0.0, grad)
            step = _newton_direction(neg, grad)
            big = np.abs(step).max(axis=1)
            step *= np.where(big > _MAX_STEP, _MAX_STEP / np.maximum(big, 1e-300), 1.0)[:, None]
            t = np.ones(x.shape[0])
            accepted = np.zeros(x.shape[0], dtype=bool)
            for _half in range(40):
                cand = x + t[:, None] * step
                fc = objective(cand)
                ok = ~accepted & (fc >= f - 1e-12 * np.abs(f))
                x = np.where(ok[:, None], cand, x)
                f = np.where(ok, fc, f)
                accepted |= ok
                if accepted.all():
                    break
                t = np.where(accepted, t, t * 0.5)
            moved = np.where(accepted, t * np.abs(step).max(axis=1), 0.0)
            if float(moved.max(initial=0.0)) < 1e-10:
                break
        for col in range(x.shape[1]):
            ok = isfree[:, col]
            out[idx[ok, col]] = x[ok, col]
    return out


def _total_objective(bank: ItemBank, pmap: ParameterMap, counts: np.ndarray, nodes: np.ndarray,
                     free: np.ndarray) -> float:
    total = 0.0
    for g, idx, fix in zip(bank.groups, pmap.index, pmap.fixed):
        x = np.where(idx >= 0, free[np.maximum(idx, 0)], fix)
        total += float(item_objective(g, x, _group_counts(bank, g, counts), nodes).sum())
    if pmap.prior is not None:
        total += pmap.prior.free_terms(free)[0]
    return total


def _m_step_joint(bank: ItemBank, pmap: ParameterMap, counts: np.ndarray, nodes: np.ndarray,
                  free: np.ndarray, max_newton: int) -> np.ndarray:
    """Newton on the whole free vector, for banks where items share parameters."""
    x = free.copy()
    f = _total_objective(bank, pmap, counts, nodes, x)
    P = pmap.n_free
    for _ in range(max_newton):
        grad = np.zeros(P)
        neg = np.zeros((P, P))
        for g, idx, fix in zip(bank.groups, pmap.index, pmap.fixed):
            params = np.where(idx >= 0, x[np.maximum(idx, 0)], fix)
            _, gr, h = _item_derivatives(g, params, _group_counts(bank, g, counts), nodes)
            ok = idx >= 0
            np.add.at(grad, idx[ok], gr[ok])
            _scatter_hessian(neg, idx, -h)
        if pmap.prior is not None:
            _, pg, ph = pmap.prior.free_terms(x)
            grad += pg
            neg[np.diag_indices(P)] -= ph
        if not (np.all(np.isfinite(neg)) and np.all(np.isfinite(grad))):
            break
        step = _newton_direction(neg, grad)
        big = float(np.abs(step).max(initial=0.0))
        if big > _MAX_STEP:
            step *= _MAX_STEP / big
        t = 1.0
        for _half in range(40):
            cand = x + t * step
            fc = _total_objective(bank, pmap, counts, nodes, cand)
            if fc >= f - 1e-12 * abs(f):
                x, f = cand, fc
                break
            t *= 0.5
        else:
            break
        if t * big < 1e-10:
            break
    return x


def m_step(bank: ItemBank, pmap: ParameterMap, counts: np.ndarray, nodes: np.ndarray, free: np.ndarray,
           max_newton: int = 25) -> np.ndarray:
    """Maximise the expected complete-data log-likelihood (plus log priors) given the counts."""
    if pmap.shared:
        return _m_step_joint(bank, pmap, counts, nodes, free, max_newton)
    return _m_step_independent(bank, pmap, counts, nodes, free, max_newton)


def log_prior_total(bank: ItemBank) -> float:
    total = 0.0
    for g in bank.groups:
        total += float(g.family.log_prior(bank.group_params(g), g.n_cat)[0].sum())
    return total


EStepSource = Callable[[np.ndarray, np.ndarray, np.ndarray], tuple[float, np.ndarray]]


def fit_bank(source: EStepSource, start: ItemBank, pmap: ParameterMap, nodes: np.ndarray,
             log_weights: np.ndarray, *, max_iter: int, tol: float, loglik_tol: float, accelerate: bool,
             callback: Callable[[int, float], None] | None = None) -> tuple[ItemBank, EMResult]:
    """Run the EM from ``start``; returns the fitted bank and the EM's record.

    ``source(table, offsets, log_weights) -> (loglik, counts)`` is the E-step
    over the persons (in process or on a cluster).
    """
    offsets = start.offsets

    def e_step(free: np.ndarray) -> EStepResult:
        bank = pmap.expand(start, free)
        for g in bank.groups:
            if not np.all(g.family.valid(bank.group_params(g), g.n_cat)):
                return EStepResult(r=np.zeros(0), n=np.zeros(0), loglik=-np.inf)
        table = bank.log_table(nodes)
        if not np.all(np.isfinite(table)):
            return EStepResult(r=np.zeros(0), n=np.zeros(0), loglik=-np.inf)
        loglik, counts = source(table, offsets, log_weights)
        return EStepResult(r=counts, n=np.zeros(0), loglik=loglik)

    def step(est: EStepResult, free: np.ndarray) -> np.ndarray:
        # Two safeguarded Newton steps per M-step: the map still raises the
        # expected log-likelihood and has the maximum likelihood estimate as
        # its fixed point (a zero gradient gives a zero step), and near the end
        # of the EM, where the previous estimate is the start, two steps solve
        # the M-step to rounding.  Solving it fully every time costs about
        # half the fit without changing the estimates beyond the tolerances.
        return m_step(pmap.expand(start, free), pmap, est.r, nodes, free, max_newton=INNER_NEWTON)

    def prior(free: np.ndarray) -> float:
        user = 0.0 if pmap.prior is None else pmap.prior.free_terms(free)[0]
        return log_prior_total(pmap.expand(start, free)) + user

    result = run_em(e_step, step, pmap.pack(start), max_iter=max_iter, tol=tol, loglik_tol=loglik_tol,
                    accelerate=accelerate, log_prior=prior, callback=callback)
    return pmap.expand(start, result.params), result
