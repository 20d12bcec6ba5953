"""Standard errors of fits of any mix of families: the observed information and what follows from it.

The observed information of the marginal likelihood by Louis' identity,
I = sum_i E_i[-d2 log f] - sum_i (E_i[s s^T] - g_i g_i^T): the first term
from the expected category counts and each family's second derivatives, the
person sums of the second from a *parts source* (the native table kernel
over one matrix in one pass, or its sums over the chunks of a Dask array).
Then the covariance of the free parameters, and by the delta method the
standard errors of every item's slope-intercept and IRT-form parameters.
"""

from __future__ import annotations

from typing import Callable

import numpy as np

from ._bank import ItemBank
from ._engine import ParameterMap, complete_information
from ._sources import observed_parts

__all__ = ["PartsSource", "in_process_parts", "observed_information", "invert_information", "reported_covariance"]

PartsSource = Callable[[np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray],
                      tuple[np.ndarray, np.ndarray, np.ndarray]]


def in_process_parts(X: np.ndarray) -> PartsSource:
    """The Louis sums over the persons of one matrix: (table, offsets, log_weights, scores, index) -> parts."""
    def parts(table: np.ndarray, offsets: np.ndarray, log_weights: np.ndarray, scores: np.ndarray,
              index: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        return observed_parts(X, table, offsets, log_weights, scores, index)
    return parts


def observed_information(bank: ItemBank, pmap: ParameterMap, parts: PartsSource, nodes: np.ndarray,
                         log_weights: np.ndarray, counts: np.ndarray) -> np.ndarray:
    """Observed information of the free parameters at the bank's parameters (the counts from its E-step).

    ``parts`` returns sum_i E_i[s s^T], sum_i g_i g_i^T and sum_i g_i over
    the persons (in process, or added over the chunks of a Dask array).
    """
    table = bank.log_table(nodes)
    scores, _ = bank.score_table(nodes)
    index, _ = pmap.item_index(bank)
    ess, outer, _ = parts(table, bank.offsets, log_weights, scores, index)
    info = complete_information(bank, pmap, counts, nodes) - ess + outer
    return 0.5 * (info + info.T)


def invert_information(info: np.ndarray) -> tuple[np.ndarray, str | None]:
    """Covariance from the information, and the reason it could not be estimated (or None)."""
    if info.size == 0:
        return info.copy(), None
    if not np.all(np.isfinite(info)):
        return np.full_like(info, np.nan), "the information matrix has non-finite entries"
    w = np.linalg.eigvalsh(info)
    if w[0] <= 1e-10 * max(abs(w[-1]), 1.0):
        return np.full_like(info, np.nan), (
            f"the observed information matrix is not positive definite (smallest eigenvalue {w[0]:.3g}); "
            "the model is not identified by these data")
    return np.linalg.inv(info), None


def reported_covariance(bank: ItemBank, pmap: ParameterMap,
                        cov_free: np.ndarray) -> tuple[tuple[np.ndarray, ...], tuple[np.ndarray, ...],
                                                      np.ndarray, tuple[str, ...]]:
    """SEs of every item's slope-intercept and IRT-form parameters, and the covariance of the IRT form.

    Returns (se_params per item, se_irt per item, covariance of all IRT-form
    parameters item by item, their names "name:param").
    """
    index, _ = pmap.item_index(bank)
    se_params: list[np.ndarray] = []
    se_irt: list[np.ndarray] = []
    rows: list[np.ndarray] = []
    labels: list[str] = []
    forms = {}
    for g in bank.groups:
        form = g.family.to_irt(bank.group_params(g), g.n_cat)
        for row, j in enumerate(g.items):
            forms[int(j)] = (form.names, form.jacobian[row])
    P = pmap.n_free
    for j in range(bank.n_items):
        p = len(bank.params[j])
        S = np.zeros((p, P))
        for a in range(p):
            if index[j, a] >= 0:
                S[a, index[j, a]] = 1.0
        cov_j = S @ cov_free @ S.T
        # a parameter held fixed (the rating scale's tau_1) has no standard error
        var_j = np.where(index[j, :p] >= 0, np.diag(cov_j), np.nan)
        se_params.append(np.sqrt(np.where(var_j >= 0, var_j, np.nan)))
        names, jac = forms[j]
        R = jac @ S
        rows.append(R)
        ci = R @ cov_free @ R.T
        se_irt.append(np.sqrt(np.where(np.diag(ci) >= 0, np.diag(ci), np.nan)))
        labels.extend(f"{bank.item_names[j]}:{n}" for n in names)
    Rall = np.concatenate(rows, axis=0) if rows else np.zeros((0, P))
    return tuple(se_params), tuple(se_irt), Rall @ cov_free @ Rall.T, tuple(labels)
