"""Residual-based fit diagnostics: item infit/outfit and local dependence (Q3).

Both diagnostics compare each observed response with the model's probability
at the person's ability.  The abilities are estimated from the same responses
with the fitted model, by EAP under the model's N(0, 1) prior unless another
method (or the abilities themselves) is given: EAP is finite for every
response pattern, all right and all wrong included, and is the usual choice
for 2PL and 3PL analyses.  Any estimate taken from the same responses fits
them a little too well, so on short tests the mean squares fall below 1 and
the t values below 0 (with WLE abilities even more so on the LSAT6 data);
compare the items with one another, or pass true abilities in simulations.
"""

from __future__ import annotations

from dataclasses import dataclass, replace
from typing import Any

import numpy as np
from numpy.typing import ArrayLike

import korvane

from ._intake import Responses, as_responses
from ._tables import make_table
from ._text import format_columns
from ._require import require_dichotomous
from .errors import ParameterError, ResponseError, kernel_call

__all__ = ["ItemFitResult", "LocalDependenceResult", "item_fit", "local_dependence"]

# Guard of the Bernoulli variance, the one the fit and residual kernels add.
_VAR_GUARD = 1e-10


def _item_vectors(model: Any) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    a = np.ascontiguousarray(model.discrimination, dtype=np.float64)
    b = np.ascontiguousarray(model.difficulty, dtype=np.float64)
    c = getattr(model, "guessing", None)
    c = np.zeros_like(a) if c is None else np.ascontiguousarray(c, dtype=np.float64)
    if not (a.shape == b.shape == c.shape and a.ndim == 1):
        raise ParameterError("the model's item parameters must be 1-D vectors of one length")
    if not (np.isfinite(a).all() and np.isfinite(b).all() and np.isfinite(c).all()):
        raise ParameterError("the model has non-finite item parameters; refit or check it")
    return a, b, c


def model_responses(model: Any, responses: Any, missing: Any, names: tuple[str, ...], n_items: int) -> Responses:
    """Convert responses for an analysis with a model: its codes, its number of items, its item names.

    Data that carry item names (a DataFrame, a Responses object) must name the
    model's items in the model's order; plain arrays take the model's names.
    """
    named = isinstance(responses, Responses) or (hasattr(responses, "columns") and hasattr(responses, "to_numpy"))
    resp = as_responses(responses, missing=missing, model=getattr(model, "kind", "2pl"), check=False, n_items=n_items)
    if not named:
        return replace(resp, item_names=tuple(names))
    if tuple(resp.item_names) != tuple(names):
        shown = ", ".join(resp.item_names[:5]) + (", ..." if len(resp.item_names) > 5 else "")
        expected = ", ".join(names[:5]) + (", ..." if len(names) > 5 else "")
        raise ResponseError(
            f"the columns of the responses ({shown}) are not the model's items ({expected}); "
            "select and order the columns as in the model"
        )
    return resp


def _prepare(
    model: Any, responses: Any, theta: str | ArrayLike, missing: Any
) -> tuple[Responses, np.ndarray, np.ndarray, np.ndarray, np.ndarray, tuple[str, ...], str]:
    """Check the data against the model and find the abilities for the residuals."""
    a, b, c = _item_vectors(model)
    names = tuple(str(s) for s in (getattr(model, "item_names", None) or [f"item{j + 1}" for j in range(a.size)]))
    resp = model_responses(model, responses, missing, names, a.size)
    if isinstance(theta, str):
        method = theta.lower()
        theta_values = np.ascontiguousarray(model.score(resp.matrix, method=method).theta, dtype=np.float64)
    else:
        method = "given"
        theta_values = np.array(theta, dtype=np.float64).reshape(-1)
        if theta_values.shape != (resp.n_persons,):
            raise ParameterError(
                f"theta holds {theta_values.size} abilities for {resp.n_persons} persons; give one per row"
            )
        if not np.isfinite(theta_values).all():
            raise ParameterError("theta holds NaN or infinite abilities; give finite values")
    return resp, theta_values, a, b, c, names, method


def _probabilities(theta: np.ndarray, a: np.ndarray, b: np.ndarray, c: np.ndarray) -> np.ndarray:
    if np.any(c != 0.0):
        return kernel_call(korvane.compute_probabilities_batch_3pl, theta, a, b, c)
    return kernel_call(korvane.compute_probabilities_batch, theta, a, b)


def _mean_squares(x: np.ndarray, p: np.ndarray, answered: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Outfit and infit mean squares of every item from cell probabilities (any model).

    The same formulas as the 2PL kernel: outfit is the mean of the squared
    standardised residuals (x - P)^2 / (W + 1e-10), infit the sum of
    (x - P)^2 W / (W + 1e-10) over the sum of the variances W = P (1 - P).
    """
    w = np.where(answered, (1.0 - p) * p, 0.0)
    s = np.where(answered, (x - p) ** 2 / (w + _VAR_GUARD), 0.0)
    n = answered.sum(axis=0)
    v = w.sum(axis=0)
    with np.errstate(invalid="ignore", divide="ignore"):
        outfit = np.where(n > 0, s.sum(axis=0) / n, np.nan)
        infit = np.where(v > _VAR_GUARD, (s * w).sum(axis=0) / v, np.nan)
    return outfit, infit


def _wilson_hilferty(ms: np.ndarray, q: np.ndarray) -> np.ndarray:
    """Standardise a mean square with cube-root normalisation: (MS^(1/3) - 1)(3/q) + q/3."""
    with np.errstate(invalid="ignore", divide="ignore"):
        t = (np.cbrt(ms) - 1.0) * (3.0 / q) + q / 3.0
    return np.where(q > 0.0, t, np.nan)


@dataclass(frozen=True, repr=False)
class ItemFitResult:
    """Infit and outfit mean squares of every item, with standardised t values.

    Attributes
    ----------
    item_names : tuple of str
        Item names, in column order.
    n : numpy.ndarray
        Number of answered responses per item.
    outfit, infit : numpy.ndarray
        Mean squares (expected value 1; above about 1.3 misfit by noise,
        below about 0.7 overfit).
    outfit_t, infit_t : numpy.ndarray
        The mean squares standardised by the Wilson-Hilferty cube-root
        transformation, approximately N(0, 1) under the model (``|t| > 2`` is the
        usual flag).
    theta_method : str
        How the abilities for the residuals were obtained ("eap", "wle", ... or
        "given").
    """

    item_names: tuple[str, ...]
    n: np.ndarray
    outfit: np.ndarray
    outfit_t: np.ndarray
    infit: np.ndarray
    infit_t: np.ndarray
    theta_method: str

    @property
    def table(self) -> Any:
        """Table with one row per item: n, outfit, outfit_t, infit, infit_t."""
        return make_table(
            {"n": self.n, "outfit": self.outfit, "outfit_t": self.outfit_t, "infit": self.infit, "infit_t": self.infit_t},
            index=self.item_names,
        )

    def __repr__(self) -> str:
        body = format_columns(
            {
                "item": list(self.item_names),
                "n": self.n,
                "outfit": self.outfit,
                "outfit_t": self.outfit_t,
                "infit": self.infit,
                "infit_t": self.infit_t,
            },
            digits=3,
        )
        return f"ItemFitResult (abilities: {self.theta_method})\n{body}"

    __str__ = __repr__


def item_fit(
    model: Any,
    responses: Any,
    *,
    theta: str | ArrayLike = "eap",
    missing: Any = None,
) -> ItemFitResult:
    """Infit and outfit mean squares of every item, with their standardised t values.

    Parameters
    ----------
    model : IRTModel
        A fitted (or known-parameter) model of any item families; for
        polytomous items the item score is the category index 0..K-1.
    responses : array-like
        The response matrix (persons by items, as for :func:`korvane_irt.fit`).
    theta : {"eap", "wle", "map"} or array-like, default "eap"
        Abilities of the persons for the residuals: estimated from
        ``responses`` with ``model.score`` by this method (EAP under the
        model's N(0, 1) prior by default), or one ability per person.
    missing : number or sequence, optional
        Missing-response codes, as for :func:`korvane_irt.fit`.

    Returns
    -------
    ItemFitResult
        Per item: n, outfit, outfit_t, infit, infit_t (``.table``).

    Notes
    -----
    For every answered cell with probability P and variance W = P (1 - P),
    outfit is the mean of (x - P)^2 / W and infit is sum (x - P)^2 / sum W.
    Their standard deviations under the model are q^2 = sum(1/W) / n^2 - 4/n
    (outfit) and q^2 = sum(W - 4 W^2) / (sum W)^2 (infit), and
    t = (MS^(1/3) - 1) (3/q) + q/3.  Missing responses are left out.

    Examples
    --------
    >>> fit_stats = item_fit(model, data)
    >>> fit_stats.table  # doctest: +SKIP
    """
    if getattr(model, "bank", None) is not None:
        return _item_fit_categories(model, responses, theta, missing)
    resp, th, a, b, c, names, method = _prepare(model, responses, theta, missing)
    x = resp.matrix
    answered = x >= 0
    p = _probabilities(th, a, b, c)
    if np.any(c != 0.0):
        outfit, infit = _mean_squares(x.astype(np.float64), p, answered)
    else:
        outfit, infit, _, _ = kernel_call(korvane.compute_fit_statistics, x, th, a, b)
    w = np.where(answered, np.maximum((1.0 - p) * p, _VAR_GUARD), np.nan)
    n = answered.sum(axis=0)
    with np.errstate(invalid="ignore", divide="ignore"):
        q_out = np.sqrt(np.maximum(np.nansum(1.0 / w, axis=0) / n**2 - 4.0 / n, 0.0))
        sum_w = np.nansum(w, axis=0)
        q_in = np.sqrt(np.maximum(np.nansum(w - 4.0 * w * w, axis=0), 0.0)) / sum_w
    return ItemFitResult(
        item_names=tuple(str(s) for s in names),
        n=n.astype(np.int64),
        outfit=np.asarray(outfit),
        outfit_t=_wilson_hilferty(np.asarray(outfit), q_out),
        infit=np.asarray(infit),
        infit_t=_wilson_hilferty(np.asarray(infit), q_in),
        theta_method=method,
    )


def _item_fit_categories(model: Any, responses: Any, theta: str | ArrayLike, missing: Any) -> ItemFitResult:
    """Infit and outfit of items of any family, with the category index (0..K-1) as the item score.

    E = sum_k k P_k, W = sum_k (k - E)^2 P_k and C = sum_k (k - E)^4 P_k at
    each person's ability; outfit is the mean of (x - E)^2 / W, infit
    sum (x - E)^2 / sum W, with q^2 = sum(C / W^2) / n^2 - 1/n and
    q^2 = sum(C - W^2) / (sum W)^2 (for 0/1 items these are the formulas above).
    """
    bank = model.bank
    names = tuple(model.item_names)
    resp = model_responses(model, responses, missing, names, bank.n_items)
    if isinstance(theta, str):
        method = theta.lower()
        th = np.asarray(model.score(resp.matrix, method=method).theta, dtype=np.float64)
    else:
        method = "given"
        th = np.array(theta, dtype=np.float64).reshape(-1)
        if th.shape != (resp.n_persons,) or not np.isfinite(th).all():
            raise ParameterError(f"theta must hold one finite ability per person ({resp.n_persons})")
    x = model._categories(resp.matrix)
    answered = (x >= 0) & np.isfinite(th)[:, None]
    P = np.nan_to_num(bank.category_probabilities(np.where(np.isfinite(th), th, 0.0)), nan=0.0)
    k = np.arange(P.shape[2], dtype=np.float64)
    E = (P * k).sum(axis=2)
    dev = k[None, None, :] - E[:, :, None]
    W = np.maximum((P * dev**2).sum(axis=2), _VAR_GUARD)
    C = (P * dev**4).sum(axis=2)
    res2 = np.where(answered, (x - E) ** 2, 0.0)
    n = answered.sum(axis=0)
    Wa = np.where(answered, W, 0.0)
    with np.errstate(invalid="ignore", divide="ignore"):
        outfit = np.where(n > 0, np.where(answered, res2 / W, 0.0).sum(axis=0) / n, np.nan)
        infit = np.where(Wa.sum(axis=0) > _VAR_GUARD, res2.sum(axis=0) / Wa.sum(axis=0), np.nan)
        q_out = np.sqrt(np.maximum(np.where(answered, C / W**2, 0.0).sum(axis=0) / n**2 - 1.0 / n, 0.0))
        q_in = np.sqrt(np.maximum(np.where(answered, C - W**2, 0.0).sum(axis=0), 0.0)) / Wa.sum(axis=0)
    return ItemFitResult(item_names=names, n=n.astype(np.int64), outfit=outfit,
                         outfit_t=_wilson_hilferty(outfit, q_out), infit=infit,
                         infit_t=_wilson_hilferty(infit, q_in), theta_method=method)


def _q3_and_ld(x: np.ndarray, p: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Q3 and LD chi-square matrices from cell probabilities of any dichotomous model.

    Matches the 2PL kernels: residuals (x - P) / sqrt(W + 1e-10), pairwise
    deletion, population moments, NaN below three common persons, 0 for a
    degenerate residual variance; the chi-square compares the 2x2 table with
    the expected counts at each person's ability, each floored at 0.5.
    """
    answered = x >= 0
    m = answered.astype(np.float64)
    r = np.where(answered, (x - p) / np.sqrt((1.0 - p) * p + _VAR_GUARD), 0.0)
    n = m.T @ m
    s1 = r.T @ m  # [j, k]: sum of r_j over persons answering both
    s2 = (r * r).T @ m
    sjk = r.T @ r
    with np.errstate(invalid="ignore", divide="ignore"):
        mj, mk = s1 / n, s1.T / n
        vj, vk = s2 / n - mj**2, s2.T / n - mk**2
        d = np.sqrt(vj * vk)
        q3 = np.where(d > 1e-10, (sjk / n - mk * mj) / d, 0.0)
    q3 = np.where(n < 3, np.nan, q3)
    one = (x == 1).astype(np.float64)
    zero = ((x >= 0) & (x != 1)).astype(np.float64)
    p1 = np.where(answered, p, 0.0)
    p0 = m - p1
    chi2 = np.zeros_like(q3)
    for obs_j, obs_k, exp_j, exp_k in ((zero, zero, p0, p0), (zero, one, p0, p1), (one, zero, p1, p0), (one, one, p1, p1)):
        o = obs_j.T @ obs_k
        e = np.maximum(exp_j.T @ exp_k, 0.5)
        chi2 = chi2 + (o - e) ** 2 / e
    np.fill_diagonal(q3, 0.0)
    np.fill_diagonal(chi2, 0.0)
    return q3, chi2


@dataclass(frozen=True, repr=False)
class LocalDependenceResult:
    """Yen's Q3 residual correlations and LD chi-squares for every item pair.

    Attributes
    ----------
    item_names : tuple of str
        Item names, in column order.
    q3 : numpy.ndarray
        Symmetric (n_items, n_items) matrix of Q3 values, diagonal 0.
    ld_chi2 : numpy.ndarray
        Symmetric matrix of LD chi-square values (2x2 tables of observed and
        expected joint responses), diagonal 0.
    q3_mean : float
        Mean off-diagonal Q3; under local independence Q3 is near
        -1/(n_items - 1), not 0, so ``q3 - q3_mean`` is the usual flag
        (above about 0.2).
    top : int
        Number of pairs in ``.table``.
    theta_method : str
        How the abilities for the residuals were obtained.
    """

    item_names: tuple[str, ...]
    q3: np.ndarray
    ld_chi2: np.ndarray
    q3_mean: float
    top: int
    theta_method: str

    def pairs(self, top: int | None = None) -> dict[str, np.ndarray]:
        """The item pairs ordered by decreasing ``|Q3|`` (NaN last).

        Parameters
        ----------
        top : int, optional
            Number of pairs (default the result's ``top``; all when larger).

        Returns
        -------
        dict of str to numpy.ndarray
            Columns item_1, item_2, q3, q3_adjusted, ld_chi2.
        """
        k = self.top if top is None else int(top)
        j, i = np.triu_indices(len(self.item_names), 1)
        values = self.q3[j, i]
        key = np.where(np.isnan(values), -np.inf, np.abs(values))
        order = np.argsort(-key, kind="stable")[: max(k, 0)]
        names = np.asarray(self.item_names, dtype=str)
        return {
            "item_1": names[j[order]],
            "item_2": names[i[order]],
            "q3": values[order],
            "q3_adjusted": values[order] - self.q3_mean,
            "ld_chi2": self.ld_chi2[j[order], i[order]],
        }

    @property
    def table(self) -> Any:
        """The ``top`` most dependent pairs: item_1, item_2, q3, q3_adjusted, ld_chi2."""
        return make_table(self.pairs())

    @property
    def matrix(self) -> Any:
        """The Q3 matrix as a table with item names (DataFrame when pandas is installed)."""
        return make_table({name: self.q3[:, k] for k, name in enumerate(self.item_names)}, index=self.item_names)

    def __repr__(self) -> str:
        head = (
            f"LocalDependenceResult: {len(self.item_names)} items, mean Q3 {self.q3_mean:.4f} "
            f"(abilities: {self.theta_method})"
        )
        return head + "\n" + format_columns({k: list(v) for k, v in self.pairs().items()}, digits=4)

    __str__ = __repr__


def local_dependence(
    model: Any,
    responses: Any,
    top: int = 10,
    *,
    theta: str | ArrayLike = "eap",
    missing: Any = None,
) -> LocalDependenceResult:
    """Local dependence of every item pair: Yen's Q3 and the LD chi-square.

    Parameters
    ----------
    model : IRTModel
        A fitted (or known-parameter) 1PL, 2PL or 3PL model.
    responses : array-like
        The response matrix (persons by items).
    top : int, default 10
        Number of most dependent pairs in ``.table``.
    theta : {"eap", "wle", "map"} or array-like, default "eap"
        Abilities for the residuals: estimated from ``responses`` by this
        method (EAP under the model's N(0, 1) prior by default), or given.
    missing : number or sequence, optional
        Missing-response codes.

    Returns
    -------
    LocalDependenceResult
        The Q3 and LD chi-square matrices, the mean Q3 and a table of the
        ``top`` pairs with the largest ``|Q3|``.

    Notes
    -----
    Q3 of items j and k is the correlation, over the persons who answered
    both, of the standardised residuals (x - P) / sqrt(P (1 - P)) at each
    person's ability.  Pairs answered by fewer than three persons get NaN.

    Examples
    --------
    >>> ld = local_dependence(model, data, top=5)
    >>> ld.table  # doctest: +SKIP
    """
    require_dichotomous(model, "local_dependence")
    if isinstance(top, bool) or not isinstance(top, (int, np.integer)) or top < 0:
        raise ParameterError(f"top must be a non-negative integer, got {top!r}")
    resp, th, a, b, c, names, method = _prepare(model, responses, theta, missing)
    x = resp.matrix
    if np.any(c != 0.0):
        q3, chi2 = _q3_and_ld(x.astype(np.float64), _probabilities(th, a, b, c))
    else:
        q3 = kernel_call(korvane.compute_q3_matrix, x, th, a, b)
        chi2 = kernel_call(korvane.compute_ld_chi2_matrix, x, th, a, b)
    n_items = q3.shape[0]
    off = q3[~np.eye(n_items, dtype=bool)]
    q3_mean = float(np.nanmean(off)) if off.size and not np.isnan(off).all() else float("nan")
    return LocalDependenceResult(
        item_names=tuple(str(s) for s in names),
        q3=q3,
        ld_chi2=chi2,
        q3_mean=q3_mean,
        top=int(top),
        theta_method=method,
    )
