"""Fits of any mix of item families: the families of the items, the category codes, start values, SEs.

:func:`korvane_irt.fit` sends here every model that is not one dichotomous
model for all items: polytomous families, a list with one family per item or
a dict by item name (mixed formats), and ``equal_slopes`` across families.
"""

from __future__ import annotations

import math
import warnings
from typing import Any, Mapping, Sequence

import numpy as np

from ._bank import ItemBank
from ._checks import MAX_CATEGORIES
from ._engine import build_map, fit_bank
from ._estimate_checks import bank_findings, emit
from ._priors import Priors
from ._information import PartsSource, in_process_parts, invert_information, observed_information, reported_covariance
from ._intake import _names_list
from ._sources import InProcessSource
from .errors import DataWarning, ParameterError, ResponseError
from .families import family_names, get_family

__all__ = ["resolve_families", "category_codes", "category_statistics", "start_bank", "run_fit", "fit_general",
           "EMProgress"]


def resolve_families(model: Any, names: Sequence[str]) -> tuple[str, ...]:
    """One registered family name per item from a name, a list (one per item) or a dict by item name."""
    known = ", ".join(repr(f) for f in family_names())

    def one(name: Any, where: str) -> str:
        try:
            return get_family(str(name)).name
        except KeyError:
            raise ParameterError(f"unknown item model {name!r}{where}; use one of {known}") from None

    if isinstance(model, str):
        return (one(model, ""),) * len(names)
    if isinstance(model, Mapping):
        unknown = [str(k) for k in model if str(k) not in names]
        if unknown:
            raise ParameterError(f"model names items that are not in the responses: {_names_list(unknown)}")
        missing = [s for s in names if s not in model and not any(str(k) == s for k in model)]
        if missing:
            raise ParameterError(
                f"model gives no family for the items {_names_list(missing)}; a dict needs one entry per item")
        by_name = {str(k): v for k, v in model.items()}
        return tuple(one(by_name[s], f" for item {s}") for s in names)
    if isinstance(model, (list, tuple)):
        if len(model) != len(names):
            raise ParameterError(f"model lists {len(model)} families for {len(names)} items; give one per item")
        return tuple(one(m, f" for item {s}") for m, s in zip(model, names))
    raise ParameterError(f"model must be a family name, a list with one per item or a dict by item name, "
                         f"not {type(model).__name__}")


def category_codes(matrix: np.ndarray, names: Sequence[str],
                   families: Sequence[str]) -> tuple[np.ndarray, tuple[tuple[int, ...], ...]]:
    """Map each item's response codes to categories 0..K-1 and keep the original codes as labels.

    A dichotomous family's item must be coded 0/1.  A polytomous item's codes
    are consecutive integers from its lowest observed code; a code inside that
    range that nobody gave is an empty category, which has no finite estimate
    and is an error naming the item and the code.
    """
    X = np.empty_like(matrix)
    labels: list[tuple[int, ...]] = []
    for j, (name, fam_name) in enumerate(zip(names, families)):
        fam = get_family(fam_name)
        col = matrix[:, j]
        seen = np.unique(col[col >= 0])
        if seen.size == 0:
            raise ResponseError(f"nobody answered the item {name}; remove it before fitting")
        if fam.max_categories == 2:
            if not set(seen.tolist()) <= {0, 1}:
                raise ResponseError(
                    f"item {name} is fitted with the dichotomous model {fam_name!r} but holds the codes "
                    f"{', '.join(str(int(c)) for c in seen[:8])}; code it 0/1 or give it a polytomous model "
                    "(for example 'graded')")
            if seen.size < 2:
                raise ResponseError(
                    f"every answer to the item {name} is {int(seen[0])}, so its parameters have no finite "
                    "estimate; remove it before fitting")
            lo = 0
            k = 2
        else:
            lo, hi = int(seen[0]), int(seen[-1])
            k = hi - lo + 1
            if k < 2:
                raise ResponseError(
                    f"every answer to the item {name} is {lo}, so its parameters have no finite estimate; "
                    "remove it before fitting")
            if k > MAX_CATEGORIES:
                raise ResponseError(
                    f"item {name} has codes from {lo} to {hi}, which would make {k:,} categories; an item may "
                    f"have at most {MAX_CATEGORIES} (consecutive codes from its lowest): recode it to fewer "
                    "categories, or mark codes that are not answers as missing (missing=...)")
            empty = np.setdiff1d(np.arange(lo, hi + 1), seen)
            if empty.size:
                listed = ", ".join(str(int(c)) for c in empty[:8]) + (f" and {empty.size - 8} more"
                                                                        if empty.size > 8 else "")
                raise ResponseError(
                    f"item {name}: nobody gave the code{'s' if empty.size > 1 else ''} "
                    f"{listed} between its lowest code {lo} and its highest {hi}, "
                    "and an empty category has no finite threshold; merge it with a neighbouring code "
                    "(recode) before fitting")
            if k < fam.min_categories or k > fam.max_categories:
                raise ResponseError(
                    f"item {name} has {k} categories (codes {lo}..{hi}) but the model {fam_name!r} takes "
                    f"{fam.min_categories} to {fam.max_categories}")
        X[:, j] = np.where(col >= 0, col - lo, -1)
        labels.append(tuple(range(lo, lo + k)))
    return X, tuple(labels)


def _item_rest(X: np.ndarray, n_cat: np.ndarray) -> np.ndarray:
    """Correlation of every item's category with the mean scaled category of the person's other answers."""
    answered = X >= 0
    scaled = np.where(answered, X / np.maximum(n_cat - 1, 1)[None, :], 0.0)
    tot = scaled.sum(axis=1)
    cnt = answered.sum(axis=1)
    out = np.zeros(X.shape[1])
    for j in range(X.shape[1]):
        ok = answered[:, j] & (cnt > 1)
        if ok.sum() < 3:
            continue
        rest = (tot[ok] - scaled[ok, j]) / (cnt[ok] - 1)
        x = X[ok, j].astype(float)
        sx, sr = x.std(), rest.std()
        if sx > 0 and sr > 0:
            out[j] = float(np.mean((x - x.mean()) * (rest - rest.mean())) / (sx * sr))
    return out


def category_statistics(X: np.ndarray, n_cat: Sequence[int]) -> tuple[list[np.ndarray], np.ndarray]:
    """Per item the counts of each category (float64 (K,)), and the item-rest correlations (n_items,)."""
    counts = [np.bincount(X[:, j][X[:, j] >= 0], minlength=int(k)).astype(np.float64)
              for j, k in enumerate(n_cat)]
    return counts, _item_rest(X, np.asarray(n_cat))


def start_bank(families: Sequence[str], labels: tuple[tuple[int, ...], ...], names: Sequence[str],
               counts: Sequence[np.ndarray], item_rest: np.ndarray) -> ItemBank:
    """Start values of every item from its category counts and item-rest correlation."""
    params: list[np.ndarray] = [np.empty(0)] * len(families)
    skeleton = ItemBank(tuple(families), tuple(len(lab) for lab in labels), tuple(np.zeros(0) for _ in families),
                        tuple(names), labels)
    for g in skeleton.groups:
        props = np.empty((g.items.size, g.n_cat))
        for row, j in enumerate(g.items):
            c = counts[int(j)]
            props[row] = (c + 0.5) / (c.sum() + 0.5 * g.n_cat)
        vals = g.family.start(g.n_cat, props, item_rest[g.items])
        for row, j in enumerate(g.items):
            params[int(j)] = np.asarray(vals[row], dtype=np.float64)
    return skeleton.with_params(tuple(params))


def fit_general(resp_matrix: np.ndarray, names: tuple[str, ...], model: Any, *, equal_slopes: bool,
                n_quadpts: int, max_iter: int, tol: float, loglik_tol: float, accelerate: bool, se: bool,
                nodes: np.ndarray, weights: np.ndarray, progress: bool = False,
                priors: Priors | None = None) -> dict[str, Any]:
    """Everything the model object needs from an in-process fit of any mix of families (a dict of its fields)."""
    families = resolve_families(model, names)
    X, labels = category_codes(resp_matrix, names, families)
    if X.shape[0] < 2:
        raise ResponseError("at least two persons are needed to fit a model")
    counts, rit = category_statistics(X, [len(lab) for lab in labels])
    start = start_bank(families, labels, names, counts, rit)
    return run_fit(InProcessSource(X), in_process_parts(X), start, X.shape[0], equal_slopes=equal_slopes,
                   n_quadpts=n_quadpts, max_iter=max_iter, tol=tol, loglik_tol=loglik_tol, accelerate=accelerate,
                   se=se, nodes=nodes, weights=weights, progress=progress, priors=priors)


class EMProgress:
    """A counter of the E-steps with the log-likelihood and its last change, when asked for and stderr is a terminal.

    The EM stops on its convergence rules, usually long before ``max_iter``,
    so the counter has no total (a bar towards ``max_iter`` would show a
    false end).
    """

    def __init__(self, max_iter: int, progress: bool, objective: str = "log-likelihood") -> None:
        from ._progress import make_bar

        self.max_iter = max_iter
        self.objective = objective
        self.bar = make_bar(None, "EM iterations", progress)
        self.done = 0
        self.last: float | None = None

    def __call__(self, n_iter: int, objective: float) -> None:
        if self.bar is None:
            return
        self.bar.update(max(n_iter - self.done, 0))
        self.done = n_iter
        text = f"{self.objective} {objective:.4f}"
        if self.last is not None and math.isfinite(objective) and math.isfinite(self.last):
            text += f", change {objective - self.last:+.2e}"
        self.last = objective
        self.bar.set_postfix_str(text)

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()


def run_fit(source: Any, parts: PartsSource, start: ItemBank, n_persons: int, *, equal_slopes: bool,
            n_quadpts: int, max_iter: int, tol: float, loglik_tol: float, accelerate: bool, se: bool,
            nodes: np.ndarray, weights: np.ndarray, progress: bool = False,
            priors: Priors | None = None) -> dict[str, Any]:
    """The EM from ``start`` over an E-step source, then SEs from a parts source: the model's fields.

    With ``priors`` the fit is penalised (maximum a posteriori).  The
    estimates are checked for runaway values (:mod:`._estimate_checks`);
    what fires is one DataWarning, the fields ``warnings`` and ``flags``,
    NaN SEs with ``se_note``, and ``converged`` False.
    """
    X_rows = n_persons
    if priors is not None and priors.slope is not None and priors.slope[0] == "lognormal":
        start = _positive_slopes(start)
    pmap = build_map(start, equal_slopes=equal_slopes, priors=priors)
    log_w = np.log(weights)
    bar = EMProgress(max_iter, progress, "log-likelihood" if priors is None else "log-posterior")
    try:
        bank, result = fit_bank(source, start, pmap, nodes, log_w, max_iter=max_iter, tol=tol,
                                loglik_tol=loglik_tol, accelerate=accelerate, callback=bar)
    finally:
        bar.close()
    if not result.converged:
        warnings.warn(f"the EM did not converge within max_iter={max_iter} E-steps; raise max_iter or loosen tol",
                      DataWarning, stacklevel=3)
    loglik = float(result.estep.loglik)
    n_par = pmap.n_free
    out: dict[str, Any] = dict(bank=bank, loglik=loglik, aic=-2.0 * loglik + 2.0 * n_par,
                               bic=-2.0 * loglik + n_par * math.log(X_rows), n_iter=result.n_iter,
                               converged=result.converged, n_persons=X_rows, n_parameters=n_par,
                               n_quadpts=int(n_quadpts), equal_slopes=bool(equal_slopes),
                               priors=None if priors is None else priors.describe())
    info = None
    if se:
        info = observed_information(bank, pmap, parts, nodes, log_w, result.estep.r)
        cov_free, reason = invert_information(info)
        se_params, se_irt, cov, cov_names = reported_covariance(bank, pmap, cov_free)
        out.update(se_params=se_params, se_irt=se_irt, covariance=cov, parameter_names=cov_names,
                   se_note=reason)
    found = bank_findings(bank, pmap, out.get("se_params"), out.get("se_irt"), info, priors is not None)
    if found.se_items:
        out.update(_blank_bank_ses(bank, found.se_items, out))
    if found.se_note is not None:
        out["se_note"] = found.se_note
    out.update(converged=bool(result.converged and found.clean), warnings=found.warnings, flags=found.flags)
    emit(found, stacklevel=3)
    return out


def _positive_slopes(start: ItemBank) -> ItemBank:
    """Start slopes of at least 0.1, inside the support of a lognormal slope prior."""
    params = list(start.params)
    for g in start.groups:
        k = g.family.slope_index
        if k is None:
            continue
        for j in g.items:
            p = params[int(j)].copy()
            p[k] = max(float(p[k]), 0.1)
            params[int(j)] = p
    return start.with_params(tuple(params))


def _blank_bank_ses(bank: ItemBank, items: Sequence[int], out: dict[str, Any]) -> dict[str, Any]:
    """SEs (and covariance rows) of the given items set to NaN."""
    se_params = list(out["se_params"])
    se_irt = list(out["se_irt"])
    cov = np.array(out["covariance"], dtype=np.float64, copy=True)
    labels = out["parameter_names"]
    for j in items:
        se_params[j] = np.full_like(se_params[j], np.nan)
        se_irt[j] = np.full_like(se_irt[j], np.nan)
        rows = [k for k, lab in enumerate(labels) if lab.startswith(f"{bank.item_names[j]}:")]
        cov[rows, :] = np.nan
        cov[:, rows] = np.nan
    return dict(se_params=tuple(se_params), se_irt=tuple(se_irt), covariance=cov)
