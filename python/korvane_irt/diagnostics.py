"""Item fit (S-X2, infit/outfit) and local dependence (Q3).

:func:`item_fit` reports Orlando and Thissen's S-X2 for items of any
family (:mod:`._sx2`): observed against model-implied category proportions
within summed-score groups, integrated over the model's ability
distribution, so it needs no ability estimates and has a chi-square
reference distribution.  Beside it come the infit and outfit mean squares,
which compare each observed response with the model's probability at the
person's ability.  The abilities are estimated from the same responses
(EAP under the model's N(0, 1) prior unless another method is chosen), and
any estimate taken from the same responses fits them a little too well:
the mean squares fall below 1 on short tests and have no known null
distribution.  Their t values come either from the Wilson-Hilferty
formulas when known abilities are passed, or from data sets simulated from
the model at the estimates and scored again (``simulations=``), which
carry the same pull.  :func:`local_dependence` gives Yen's Q3 from the same
residuals and Chen and Thissen's LD chi-square for items of any family.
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
from .errors import ParameterError, ResponseError, kernel_call

__all__ = ["ItemFitResult", "LocalDependenceResult", "item_fit", "local_dependence"]

# Guard of the Bernoulli variance, the one the fit and residual kernels add.
_VAR_GUARD = 1e-10
# Persons per block of the mean squares of items of any family.
_BLOCK = 8192
# Most simulated data sets for the t values of the mean squares.
_MAX_SIMULATIONS = 10_000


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


def model_codes(model: Any, responses: Any, missing: Any) -> tuple[Responses, np.ndarray]:
    """The responses as the model's category indices 0..K-1 (negative = missing), for a model of any family."""
    names = tuple(str(s) for s in model.item_names)
    resp = model_responses(model, responses, missing, names, len(names))
    if getattr(model, "bank", None) is not None:
        return resp, model._categories(resp.matrix)
    X = resp.matrix
    if np.any(X > 1):
        raise ResponseError("responses of a 1PL, 2PL or 3PL model must be coded 0/1 (negative or NaN for "
                            "missing); recode them")
    return resp, np.ascontiguousarray(X, dtype=np.int32)


def _prepare(
    model: Any, responses: Any, theta: str | ArrayLike, missing: Any
) -> tuple[Responses, np.ndarray, np.ndarray, np.ndarray, np.ndarray, tuple[str, ...], str]:
    """Check the data against the model and find the abilities for the residuals."""
    a, b, c = _item_vectors(model)
    names = tuple(str(s) for s in (getattr(model, "item_names", None) or [f"item{j + 1}" for j in range(a.size)]))
    resp = model_responses(model, responses, missing, names, a.size)
    theta_values, method = _abilities(model, resp, theta)
    return resp, theta_values, a, b, c, names, method


def _abilities(model: Any, resp: Responses, theta: str | ArrayLike) -> tuple[np.ndarray, str]:
    """The persons' abilities for residuals: estimated by ``model.score`` with the named method, or given."""
    if isinstance(theta, str):
        method = theta.lower()
        values = np.ascontiguousarray(model.score(resp.matrix, method=method).theta, dtype=np.float64)
        return values, method
    try:
        values = np.array(theta, dtype=np.float64).reshape(-1)
    except (TypeError, ValueError):
        raise ParameterError("theta must be 'eap', 'wle', 'map' or one number per person") from None
    if values.shape != (resp.n_persons,):
        raise ParameterError(f"theta holds {values.size} abilities for {resp.n_persons} persons; give one per row")
    if not np.isfinite(values).all():
        raise ParameterError("theta holds NaN or infinite abilities; give finite values")
    return np.ascontiguousarray(values), "given"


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


@dataclass(frozen=True)
class _MeanSquares:
    item_names: tuple[str, ...]
    n: np.ndarray
    outfit: np.ndarray
    outfit_t: np.ndarray
    infit: np.ndarray
    infit_t: np.ndarray
    theta_method: str


@dataclass(frozen=True, repr=False)
class ItemFitResult:
    """Item fit: Orlando and Thissen's S-X2 with its item RMSEA, and the infit and outfit mean squares.

    Attributes
    ----------
    item_names : tuple of str
        Item names, in column order.
    n : numpy.ndarray
        Number of answered responses per item.
    sx2, sx2_df, sx2_p : numpy.ndarray
        S-X2 of every item (observed against model-implied category
        proportions within summed-score groups), its degrees of freedom and
        chi-square p value (NaN where df <= 0).  The df are fractional for a
        3PL fitted under a prior on c (each c counts by the share of its
        information that comes from the data).
    rmsea : numpy.ndarray
        sqrt(max(S-X2 - df, 0) / (df (n - 1))), the misfit per degree of
        freedom and person (about 0.05 and above is a noticeable misfit).
    outfit, infit : numpy.ndarray
        Mean squares of the residuals at the persons' abilities (expected
        value near 1): descriptive numbers.  With abilities estimated from
        the same answers they are pulled below 1 and have no known null
        distribution, so no t values are given.
    outfit_t, infit_t : numpy.ndarray or None
        t values of the mean squares, approximately N(0, 1) under the
        model: Wilson-Hilferty standardised when the abilities were given
        (known abilities, as in a simulation), or standardised against data
        sets simulated at the estimated abilities (``simulations=``).
        None otherwise.
    simulations : int
        Number of simulated data sets behind the t values (0: none).
    theta_method : str
        How the abilities for the mean squares were obtained ("eap", "wle",
        ... or "given").
    min_expected : float
        The merging rule of the S-X2 score groups.
    groups : tuple
        Per item the merged score groups (``score_low``, ``score_high``,
        ``n``, ``observed`` and ``expected`` counts per category, and
        ``pooled``, the block of every category when rare categories were
        pooled within the groups, else None), as drawn by
        :func:`korvane_irt.plotting.plot_sx2`.
    notes : tuple of str
        How the S-X2 groups and df were formed where the usual rule did
        not serve: items whose categories were pooled, items left with
        df <= 0 (no p value), how a 3PL's asymptotes were counted.  The
        repr prints them under the table.
    """

    item_names: tuple[str, ...]
    n: np.ndarray
    sx2: np.ndarray
    sx2_df: np.ndarray
    sx2_p: np.ndarray
    rmsea: np.ndarray
    outfit: np.ndarray
    infit: np.ndarray
    outfit_t: np.ndarray | None
    infit_t: np.ndarray | None
    theta_method: str
    min_expected: float = 1.0
    groups: tuple[Any, ...] = ()
    notes: tuple[str, ...] = ()
    simulations: int = 0

    def _columns(self) -> dict[str, Any]:
        cols: dict[str, Any] = {"n": self.n, "sx2": self.sx2, "sx2_df": self.sx2_df, "sx2_p": self.sx2_p,
                                "rmsea": self.rmsea, "outfit": self.outfit}
        if self.outfit_t is not None:
            cols["outfit_t"] = self.outfit_t
        cols["infit"] = self.infit
        if self.infit_t is not None:
            cols["infit_t"] = self.infit_t
        return cols

    @property
    def abilities(self) -> str:
        """Which abilities the mean squares were computed at, in words (the header of the table and repr)."""
        words = {"eap": "EAP estimates", "map": "MAP estimates", "wle": "WLE estimates (Warm)",
                 "ml": "ML estimates", "eapsum": "EAP estimates from the summed score", "given": "given abilities"}
        text = f"infit/outfit at {words.get(self.theta_method, self.theta_method + ' estimates')}"
        if self.outfit_t is None:
            text += " (descriptive: no t values with estimated abilities unless simulations= is given)"
        elif self.simulations:
            text += f"; t values against {self.simulations:,} data sets simulated from the model and scored again"
        else:
            text += "; Wilson-Hilferty t values"
        return text

    @property
    def table(self) -> Any:
        """One row per item: n, sx2, sx2_df, sx2_p, rmsea, outfit, infit (and outfit_t, infit_t with given abilities).

        With pandas the DataFrame's ``attrs["abilities"]`` says which
        abilities the mean squares used and ``attrs["notes"]`` holds the notes.
        """
        table = make_table(self._columns(), index=self.item_names)
        if hasattr(table, "attrs"):
            table.attrs["abilities"] = self.abilities
            table.attrs["notes"] = list(self.notes)
        return table

    def __repr__(self) -> str:
        body = format_columns({"item": list(self.item_names), **self._columns()}, digits=3)
        head = (f"ItemFitResult: S-X2 (score groups merged below an expected count of {self.min_expected:g}); "
                f"{self.abilities}")
        text = head + "\n" + body
        if self.notes:
            text += "\nNotes:\n" + "\n".join(f"  - {note}" for note in self.notes)
        return text

    __str__ = __repr__


def item_params_for_df(model: Any, bank: Any) -> np.ndarray:
    """Free parameters that belong to one item alone (shared ones, like the 1PL slope, are not counted)."""
    from ._engine import build_map

    pmap = build_map(bank, equal_slopes=bool(getattr(model, "equal_slopes", False)))
    index, _ = pmap.item_index(bank)
    used = index[index >= 0]
    uses = np.bincount(used, minlength=pmap.n_free)
    return np.array([int(np.sum((row >= 0) & (uses[np.maximum(row, 0)] == 1))) for row in index], dtype=np.int64)


def _sx2_parameter_counts(model: Any, bank: Any) -> tuple[np.ndarray, str]:
    """The parameters each item's S-X2 df lose, and a note on how the 3PL's asymptotes were counted.

    An asymptote c fitted under a Beta(alpha, beta) prior is bound partly by
    the prior, so it uses less than one degree of freedom.  The effective
    number of parameters of a penalised fit is the trace of the likelihood's
    information times the inverse penalised information, p - tr(H_prior Cov);
    the prior's curvature sits on c alone, so item j's c counts
    1 - ((alpha - 1) / c^2 + (beta - 1) / (1 - c)^2) var(c_j), with var(c_j)
    from the model's covariance (the inverse penalised information).  Counted
    as a whole parameter, S-X2 of 3PL items rejects about 7 % at the 5 % level
    on data from the model; counted this way, 5 %.
    """
    counts = item_params_for_df(model, bank).astype(np.float64)
    prior = getattr(model, "guessing_prior", None)
    if prior is None or getattr(model, "kind", None) != "3pl":
        return counts, ""
    alpha, beta = (float(v) for v in prior)
    label = f"Beta({alpha:g}, {beta:g})"
    cov = getattr(model, "covariance", None)
    names = list(getattr(model, "parameter_names", None) or ())
    c = np.asarray(model.guessing, dtype=np.float64)
    used = np.full(c.size, np.nan)
    if cov is not None:
        cov = np.asarray(cov, dtype=np.float64)
        for j, name in enumerate(model.item_names):
            key = f"c[{name}]"
            if key in names and 0.0 < c[j] < 1.0:
                k = names.index(key)
                curvature = (alpha - 1.0) / c[j] ** 2 + (beta - 1.0) / (1.0 - c[j]) ** 2
                used[j] = float(np.clip(1.0 - curvature * cov[k, k], 0.0, 1.0))
    known = np.isfinite(used)
    counts = counts - np.where(known, 1.0 - used, 0.0)
    if known.all():
        return counts, (f"each asymptote c was fitted under a {label} prior, so it is counted in the S-X2 df "
                        "by the share of its information that comes from the data, 1 - (prior curvature x "
                        f"var(c)): {np.mean(used):.2f} of a parameter on average")
    missing = ", ".join(str(model.item_names[j]) for j in np.flatnonzero(~known))
    return counts, (f"each asymptote c was fitted under a {label} prior and is counted in the S-X2 df by the "
                    "share of its information that comes from the data; without a standard error of c "
                    f"({missing}) it counts as a whole parameter, which makes those p values slightly liberal")


def item_fit(
    model: Any,
    responses: Any,
    *,
    theta: str | ArrayLike = "eap",
    missing: Any = None,
    min_expected: float = 1.0,
    simulations: int = 0,
    seed: int = 0,
) -> ItemFitResult:
    """Item fit of every item: S-X2 (Orlando and Thissen, 2000) and the infit and outfit mean squares.

    Parameters
    ----------
    model : IRTModel
        A fitted (or known-parameter) model of any item families; for
        polytomous items the item score is the category index 0..K-1.
    responses : array-like
        The response matrix (persons by items, as for :func:`korvane_irt.fit`).
    theta : {"eap", "wle", "map"} or array-like, default "eap"
        Abilities of the persons for the mean squares: estimated from
        ``responses`` with ``model.score`` by this method, or one known
        ability per person (then the t values are given too).  S-X2 does
        not use them: it integrates over the model's ability distribution.
    missing : number or sequence, optional
        Missing-response codes, as for :func:`korvane_irt.fit`.
    min_expected : float, default 1
        Adjacent summed-score groups are merged until every expected count
        in the merged group reaches this; 0 merges nothing.
    simulations : int, default 0
        With estimated abilities, the number of data sets (up to 10,000)
        simulated from the model for t values of the mean squares (a few
        hundred pin them to about 0.1; 0 gives none).  Each data set is
        drawn at plausible values of the persons' abilities, with their
        missing answers, and scored again by the same method, so the t
        values carry the pull of estimated abilities.  The item parameters
        are held fixed, so this is for parameters that were not estimated
        from these answers (a calibrated bank applied to new persons); a
        model fitted to these very answers is refused.  Each data set costs
        a scoring of the data (slow with ``"wle"`` and ``"map"``).  With given abilities the t values need no
        simulation and this must be 0.
    seed : int, default 0
        Seed of the simulated data sets.

    Returns
    -------
    ItemFitResult
        Per item: n, sx2, sx2_df, sx2_p, rmsea, outfit, infit (``.table``).

    Notes
    -----
    S-X2 compares, within groups of persons with the same summed score,
    the observed proportions of each category of an item with the model's,
    computed by the Lord-Wingersky recursion over the summed scores (see
    :mod:`korvane_irt._sx2`); df = groups x (K - 1) - the item's own
    parameters.  When that leaves df <= 0 for an item with a rare
    category, its categories are pooled within score groups instead (see
    :mod:`korvane_irt._sx2`); ``notes`` names such items and those left
    without a p value.  A 3PL's asymptote fitted under a Beta prior counts
    1 - ((alpha - 1) / c^2 + (beta - 1) / (1 - c)^2) var(c) parameters, the
    share of its information that comes from the data.  Missing answers: a person's summed score is over the items
    they answered, and the model's proportions are computed for that set of
    items; each distinct set costs one pair of recursions.

    For every answered cell with expected score E and variance W, outfit
    is the mean of (x - E)^2 / W and infit sum (x - E)^2 / sum W.  With
    given abilities their Wilson-Hilferty t values use the standard
    deviations q^2 = sum(C / W^2) / n^2 - 1/n (outfit) and
    q^2 = sum(C - W^2) / (sum W)^2 (infit), C the fourth central moment.

    Examples
    --------
    >>> fit_stats = item_fit(model, data)
    >>> fit_stats.table  # doctest: +SKIP
    """
    from ._quadrature import normal_grid
    from ._sx2 import sx2_all

    try:
        min_expected = float(min_expected)
    except (TypeError, ValueError):
        raise ParameterError(f"min_expected must be a number >= 0, not {min_expected!r}") from None
    if not (np.isfinite(min_expected) and min_expected >= 0):
        raise ParameterError(f"min_expected must be a number >= 0, not {min_expected!r}")
    from ._checks import check_count, check_seed

    simulations = check_count(simulations, "simulations", low=0, high=_MAX_SIMULATIONS,
                              why="; a few hundred data sets pin the t values to about 0.1")
    seed = check_seed(seed)
    if simulations and not isinstance(theta, str):
        raise ParameterError("simulations= is for estimated abilities; with given abilities the t values are "
                             "computed directly, so leave simulations at 0")
    coded = model_codes(model, responses, missing)
    X = coded[1]
    if simulations:
        _check_not_fitted_to(model, coded[0])
    th, method = _abilities(model, coded[0], theta)
    ms = replace(_mean_squares_at(model, coded[0].matrix, th), theta_method=method)
    if simulations:
        out_t, in_t = _simulated_t(model, coded[0].matrix, X, th, method, ms, simulations, seed)
        ms = replace(ms, outfit_t=out_t, infit_t=in_t)
    bank = model._as_bank()
    nodes, w = normal_grid(int(getattr(model, "n_quadpts", 61)))
    if _estimated_from(model, coded[0]):
        counts, prior_note = _sx2_parameter_counts(model, bank)
    else:
        counts = np.zeros(bank.n_items)
        prior_note = ("the item parameters were not estimated from these responses (known parameters, or a "
                      "model fitted to other data), so the S-X2 df lose no parameters")
    stat, df, p, groups, notes = sx2_all(bank, X, nodes, w, counts, min_expected)
    if prior_note:
        notes = notes + (prior_note,)
    n_used = np.array([float(g.n.sum()) for g in groups])
    with np.errstate(invalid="ignore", divide="ignore"):
        rmsea = np.where((df > 0) & (n_used > 1), np.sqrt(np.maximum(stat - df, 0.0) / (df * (n_used - 1.0))), np.nan)
    with_t = ms.theta_method == "given" or simulations > 0
    return ItemFitResult(item_names=ms.item_names, n=ms.n, sx2=stat, sx2_df=df, sx2_p=p, rmsea=rmsea,
                         outfit=ms.outfit, infit=ms.infit, outfit_t=ms.outfit_t if with_t else None,
                         infit_t=ms.infit_t if with_t else None, theta_method=ms.theta_method,
                         min_expected=min_expected, groups=groups, notes=notes, simulations=simulations)


def _estimated_from(model: Any, resp: Responses) -> bool:
    """Whether the model's item parameters may have been estimated from these responses.

    A model built from known parameters has no number of persons; a fit
    records the digest of its data, and other responses have another one.
    A fit without a digest (on a cluster, or read from an older file) is
    taken to be of these responses, which keeps the df of S-X2 on the safe
    side.
    """
    from ._fingerprint import data_fingerprint

    if getattr(model, "n_persons", None) is None:
        return False
    recorded = getattr(model, "data_fingerprint", None)
    return recorded is None or recorded == data_fingerprint(resp.matrix, resp.item_names)


def _check_not_fitted_to(model: Any, resp: Responses) -> None:
    """Refuse simulated t values for a model whose item parameters were estimated from these responses.

    Parameters fitted to the same answers follow each item's own residuals
    (a slope absorbs a too flat or too steep item), so the mean squares sit
    nearer their expectation than data from fixed parameters do: t values
    against such data have a standard deviation of about 0.7 for a fitted
    1PL and 0.15 for a fitted 2PL instead of 1.
    """
    from ._fingerprint import data_fingerprint

    recorded = getattr(model, "data_fingerprint", None)
    if recorded is not None and recorded == data_fingerprint(resp.matrix, resp.item_names):
        raise ParameterError(
            "simulations= gives t values for item parameters that were not estimated from these answers (a "
            "calibrated bank applied to new persons); this model was fitted to these very answers, whose "
            "parameters follow each item's residuals, so the t values would be far too small. Read the mean "
            "squares as descriptive numbers and S-X2 for a test, or fit the model on another sample"
        )


def _mean_squares_at(model: Any, matrix: np.ndarray, theta: np.ndarray) -> _MeanSquares:
    """Infit and outfit of every item at the given abilities (persons with a non-finite ability left out)."""
    finite = np.isfinite(theta)
    if not finite.all():
        matrix = np.where(finite[:, None], matrix, -1).astype(matrix.dtype)
        theta = np.where(finite, theta, 0.0)
    if getattr(model, "bank", None) is not None:
        return _item_fit_categories(model, matrix, theta, None)
    return _mean_squares_dichotomous(model, matrix, theta, None)


def _ability_scale(model: Any) -> float:
    """The model's own ability unit on the N(0, 1) scale of ``_as_bank``: sigma for a Rasch model, else 1."""
    if getattr(model, "kind", "") == "rasch":
        return float(getattr(model, "ability_sd", 1.0))
    return 1.0


def _population_draws(model: Any, codes: np.ndarray, n_draws: int, rng: np.random.Generator) -> np.ndarray:
    """Draws of every person's ability under a normal population fitted to these persons: (persons, n_draws).

    The persons may come from another population than the one the items
    were calibrated on (a bank applied to a weaker group, say).  Their
    population mean and SD are estimated by EM on a grid with the item
    parameters fixed; each draw picks a grid node with its posterior
    probability under that population and a uniform point in the node's
    cell.  The draws are on the model's own ability scale.
    """
    from ._checks import check_memory

    bank = model._as_bank()
    scale = _ability_scale(model)
    nodes = np.linspace(-8.0, 8.0, 161)
    n = codes.shape[0]
    check_memory(8.0 * n * (3.0 * nodes.size + 2.0 * n_draws),
                 f"simulations={n_draws:,} draws for {n:,} persons on {nodes.size} nodes", "use fewer simulations")
    table = bank.log_table(nodes)
    loglik = np.zeros((n, nodes.size))
    for j, off in enumerate(bank.offsets[:-1]):
        ok = codes[:, j] >= 0
        loglik[ok] += table[off + codes[ok, j]]
    loglik -= loglik.max(axis=1, keepdims=True)
    lik = np.exp(loglik)
    mean, sd = 0.0, 1.0
    for _ in range(200):
        prior = np.exp(-0.5 * ((nodes - mean) / sd) ** 2)
        post = lik * prior
        post /= post.sum(axis=1, keepdims=True)
        m1 = post @ nodes
        new_mean = float(m1.mean())
        new_sd = float(np.sqrt(max(float((post @ (nodes * nodes)).mean()) - new_mean**2, 1e-4)))
        done = abs(new_mean - mean) < 1e-7 and abs(new_sd - sd) < 1e-7
        mean, sd = new_mean, new_sd
        if done:
            break
    prior = np.exp(-0.5 * ((nodes - mean) / sd) ** 2)
    post = lik * prior
    cdf = np.cumsum(post / post.sum(axis=1, keepdims=True), axis=1)
    cdf[:, -1] = np.inf
    h = nodes[1] - nodes[0]
    draws = np.empty((n, n_draws))
    for r in range(n_draws):
        u = np.asarray(rng.random(n))
        k = (cdf <= u[:, None]).sum(axis=1)
        draws[:, r] = nodes[k] + (rng.random(n) - 0.5) * h
    return draws * scale


def _simulated_t(model: Any, matrix: np.ndarray, codes: np.ndarray, theta: np.ndarray, method: str,
                 ms: _MeanSquares, simulations: int, seed: int) -> tuple[np.ndarray, np.ndarray]:
    """t values of the mean squares against their distribution under the model at estimated abilities.

    Each data set is drawn from the model at one draw of every person's
    posterior ability (:func:`_population_draws`: under the model the draws
    have the population's distribution, where point estimates are shrunk or
    spread), with the observed pattern of missing answers, and scored again
    by the same method; the cube roots of its mean squares (nearer normal
    than the mean squares) give the mean and standard deviation that
    standardise the observed cube roots.
    """
    missing = (matrix < 0) | ~np.isfinite(theta)[:, None]
    rng = np.random.default_rng(seed)
    draws = _population_draws(model, codes, simulations, rng)
    out = np.empty((simulations, len(ms.item_names)))
    inn = np.empty_like(out)
    for r in range(simulations):
        sim = np.asarray(model.simulate(np.ascontiguousarray(draws[:, r]), seed=int(rng.integers(2**63))))
        sim = np.where(missing, -1, sim).astype(np.int32)
        again = np.asarray(model.score(sim, method=method).theta, dtype=np.float64)
        m = _mean_squares_at(model, sim, again)
        out[r], inn[r] = m.outfit, m.infit

    def standardise(observed: np.ndarray, simulated: np.ndarray) -> np.ndarray:
        roots = np.cbrt(simulated)
        with np.errstate(invalid="ignore", divide="ignore"):
            centre = np.nanmean(roots, axis=0)
            spread = np.nanstd(roots, axis=0, ddof=1)
            return np.where(spread > 0, (np.cbrt(observed) - centre) / spread, np.nan)

    with np.errstate(invalid="ignore"):
        return standardise(ms.outfit, out), standardise(ms.infit, inn)


def _mean_squares_dichotomous(model: Any, responses: Any, theta: str | ArrayLike, missing: Any) -> _MeanSquares:
    """Infit and outfit of a 1PL/2PL/3PL model (the 2PL through the kernel)."""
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
    return _MeanSquares(
        item_names=tuple(str(s) for s in names),
        n=n.astype(np.int64),
        outfit=np.asarray(outfit),
        outfit_t=_wilson_hilferty(np.asarray(outfit), q_out),
        infit=np.asarray(infit),
        infit_t=_wilson_hilferty(np.asarray(infit), q_in),
        theta_method=method,
    )


def _item_fit_categories(model: Any, responses: Any, theta: str | ArrayLike, missing: Any,
                         coded: tuple[Responses, np.ndarray] | None = None) -> _MeanSquares:
    """Infit and outfit of items of any family, with the category index (0..K-1) as the item score.

    E = sum_k k P_k, W = sum_k (k - E)^2 P_k and C = sum_k (k - E)^4 P_k at
    each person's ability; outfit is the mean of (x - E)^2 / W, infit
    sum (x - E)^2 / sum W, with q^2 = sum(C / W^2) / n^2 - 1/n and
    q^2 = sum(C - W^2) / (sum W)^2 (for 0/1 items these are the formulas above).
    """
    bank = model.bank
    names = tuple(model.item_names)
    resp, x = coded if coded is not None else model_codes(model, responses, missing)
    th, method = _abilities(model, resp, theta)
    J = bank.n_items
    kmax = max(bank.n_categories)
    k = np.arange(kmax, dtype=np.float64)
    sums = np.zeros((6, J))  # n, sum res2 / W, sum res2, sum W, sum C / W^2, sum (C - W^2)
    # Persons in blocks: the category probabilities of a block at its abilities (log_table, no derivatives)
    for start in range(0, x.shape[0], _BLOCK):
        xb = x[start:start + _BLOCK]
        tb = th[start:start + _BLOCK]
        finite = np.isfinite(tb)
        answered = (xb >= 0) & finite[:, None]
        table = np.exp(bank.log_table(np.where(finite, tb, 0.0)))  # (R, T)
        P = np.zeros((tb.size, J, kmax))
        for j, off in enumerate(bank.offsets[:-1]):
            P[:, j, :bank.n_categories[j]] = table[off:off + bank.n_categories[j]].T
        E = P @ k
        dev = k[None, None, :] - E[:, :, None]
        dev2 = dev * dev
        W = np.maximum((P * dev2).sum(axis=2), _VAR_GUARD)
        C = (P * dev2 * dev2).sum(axis=2)
        res2 = np.where(answered, (xb - E) ** 2, 0.0)
        sums[0] += answered.sum(axis=0)
        sums[1] += np.where(answered, res2 / W, 0.0).sum(axis=0)
        sums[2] += res2.sum(axis=0)
        sums[3] += np.where(answered, W, 0.0).sum(axis=0)
        sums[4] += np.where(answered, C / W**2, 0.0).sum(axis=0)
        sums[5] += np.where(answered, C - W**2, 0.0).sum(axis=0)
    n = sums[0]
    with np.errstate(invalid="ignore", divide="ignore"):
        outfit = np.where(n > 0, sums[1] / n, np.nan)
        infit = np.where(sums[3] > _VAR_GUARD, sums[2] / sums[3], np.nan)
        q_out = np.sqrt(np.maximum(sums[4] / n**2 - 1.0 / n, 0.0))
        q_in = np.sqrt(np.maximum(sums[5], 0.0)) / sums[3]
    return _MeanSquares(item_names=names, n=n.astype(np.int64), outfit=outfit,
                        outfit_t=_wilson_hilferty(outfit, q_out), infit=infit,
                        infit_t=_wilson_hilferty(infit, q_in), theta_method=method)


def _person_moments(bank: Any, theta: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """E[x | theta] and Var[x | theta] of every item's category index: two (persons, items) arrays."""
    table = np.exp(bank.log_table(theta))  # (R, T)
    n_cat = np.asarray(bank.n_categories, dtype=np.int64)
    starts = np.asarray(bank.offsets[:-1], dtype=np.int64)
    item_of_row = np.repeat(np.arange(n_cat.size), n_cat)
    kval = (np.arange(table.shape[0]) - starts[item_of_row]).astype(np.float64)
    E = np.add.reduceat(table * kval[:, None], starts, axis=0)  # (J, T)
    dev = kval[:, None] - E[item_of_row]
    W = np.add.reduceat(table * dev * dev, starts, axis=0)
    return np.ascontiguousarray(E.T), np.ascontiguousarray(W.T)


def _q3_from_sums(n: np.ndarray, s1: np.ndarray, s2: np.ndarray, sjk: np.ndarray) -> np.ndarray:
    """Pairwise-deletion correlations from the sums over the persons who answered both items.

    ``s1[j, k]`` is the sum of item j's residuals over the persons answering j
    and k, ``s2`` the same of the squares, ``sjk`` the sum of the products;
    population moments, NaN below three common persons and 0 for a
    degenerate residual variance, as in the 2PL kernel.
    """
    with np.errstate(invalid="ignore", divide="ignore"):
        mj, mk = s1 / n, s1.T / n
        vj, vk = s2 / n - mj**2, s2.T / n - mk**2
        d = np.sqrt(vj * vk)
        q3 = np.where(d > 1e-10, (sjk / n - mk * mj) / d, 0.0)
    q3 = np.where(n < 3, np.nan, q3)
    np.fill_diagonal(q3, 0.0)
    return q3


def _pair_statistics(bank: Any, X: np.ndarray, theta: np.ndarray, nodes: np.ndarray, w: np.ndarray,
                     with_q3: bool = True) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    """Q3, the LD chi-square, its df and the persons per pair, for items of any family.

    ``X`` holds category indices (negative = missing).  Q3 correlates the
    residuals (x - E) / sqrt(W + 1e-10) at each person's ability (Yen, 1984;
    for polytomous items E and W are the mean and variance of the category
    index).  The LD chi-square of items j and k (Chen and Thissen, 1997) is
    Pearson's statistic of the K_j x K_k table of joint categories among the
    persons who answered both, against N_jk times the model's joint
    probabilities integrated over the ability distribution (the nodes and
    weights), with (K_j - 1)(K_k - 1) degrees of freedom.  Persons are taken
    in blocks, so only the item-by-item sums are held.
    """
    J = bank.n_items
    n_cat = np.asarray(bank.n_categories, dtype=np.int64)
    starts = np.asarray(bank.offsets[:-1], dtype=np.int64)
    R = int(bank.offsets[-1])
    n = np.zeros((J, J))
    s1 = np.zeros((J, J))
    s2 = np.zeros((J, J))
    sjk = np.zeros((J, J))
    O = np.zeros((R, R))
    block = max(1, min(_BLOCK, (1 << 22) // max(R, J)))  # a block's residuals and indicators stay near 32 MB
    for start in range(0, X.shape[0], block):
        xb = X[start:start + block]
        answered = xb >= 0
        m = answered.astype(np.float64)
        n += m.T @ m
        if with_q3:
            E, W = _person_moments(bank, theta[start:start + block])
            r = np.where(answered, (xb - E) / np.sqrt(W + _VAR_GUARD), 0.0)
            s1 += r.T @ m
            s2 += (r * r).T @ m
            sjk += r.T @ r
        onehot = np.zeros((xb.shape[0], R))
        rows, cols = np.nonzero(answered)
        onehot[rows, starts[cols] + xb[rows, cols]] = 1.0
        O += onehot.T @ onehot
    q3 = _q3_from_sums(n, s1, s2, sjk) if with_q3 else np.full((J, J), np.nan)
    T = np.exp(bank.log_table(nodes))  # (R, Q)
    joint = (T * w) @ T.T  # (R, R): sum_q w_q P_jm(q) P_kn(q)
    item_of_row = np.repeat(np.arange(J), n_cat)
    expected = n[np.ix_(item_of_row, item_of_row)] * joint
    with np.errstate(invalid="ignore", divide="ignore"):
        cells = np.where(expected > 0, (O - expected) ** 2 / np.where(expected > 0, expected, 1.0), 0.0)
    chi2 = np.add.reduceat(np.add.reduceat(cells, starts, axis=0), starts, axis=1)
    df = np.outer(n_cat - 1, n_cat - 1).astype(np.int64)
    chi2 = np.where(n > 0, chi2, np.nan)
    np.fill_diagonal(chi2, 0.0)
    np.fill_diagonal(df, 0)
    return q3, chi2, df, n


_RANKINGS = {
    "q3_adjusted": "adjusted Q3 (Q3 - mean Q3), largest first",
    "ld_chi2": "LD chi-square, largest first",
}


@dataclass(frozen=True, repr=False)
class LocalDependenceResult:
    """Yen's Q3 residual correlations and Chen and Thissen's LD chi-squares for every item pair.

    Attributes
    ----------
    item_names : tuple of str
        Item names, in column order.
    q3 : numpy.ndarray
        Symmetric (n_items, n_items) matrix of raw Q3 values, diagonal 0.
    ld_chi2 : numpy.ndarray
        Symmetric matrix of LD chi-square values (observed against
        model-implied joint category counts of the pair), diagonal 0.
    q3_mean : float
        Mean off-diagonal Q3.  Under local independence Q3 is near
        -1/(n_items - 1), not 0, so raw Q3 is negative by construction and
        the adjusted value ``q3 - q3_mean`` (:attr:`adjusted`) is the flag
        (above about 0.2).
    top : int
        Number of pairs in ``.table``.
    theta_method : str
        How the abilities for the residuals were obtained.
    ld_df : numpy.ndarray or None
        Degrees of freedom (K_j - 1)(K_k - 1) of every pair's LD chi-square.
    n_pairs : numpy.ndarray or None
        Persons who answered both items of every pair.
    ranked_by : str
        The order of ``.table`` and :meth:`pairs`: ``"q3_adjusted"`` (the
        default) or ``"ld_chi2"``.
    """

    item_names: tuple[str, ...]
    q3: np.ndarray
    ld_chi2: np.ndarray
    q3_mean: float
    top: int
    theta_method: str
    ld_df: np.ndarray | None = None
    n_pairs: np.ndarray | None = None
    ranked_by: str = "q3_adjusted"

    @property
    def adjusted(self) -> np.ndarray:
        """The adjusted Q3 matrix ``q3 - q3_mean`` with a zero diagonal: the value to rank and draw."""
        out = self.q3 - self.q3_mean
        np.fill_diagonal(out, 0.0)
        return out

    def pairs(self, top: int | None = None, by: str | None = None) -> dict[str, np.ndarray]:
        """The item pairs, most dependent first (NaN last).

        Parameters
        ----------
        top : int, optional
            Number of pairs (default the result's ``top``; all when larger).
        by : {"q3_adjusted", "ld_chi2"}, optional
            The ordering: the adjusted Q3, largest (most positive) first, or
            the LD chi-square, largest first.  Default the result's
            ``ranked_by``.

        Returns
        -------
        dict of str to numpy.ndarray
            Columns item_1, item_2, q3, q3_adjusted, ld_chi2, ld_df.
        """
        key_name = _check_ranking(self.ranked_by if by is None else by)
        k = self.top if top is None else _check_top(top)
        j, i = np.triu_indices(len(self.item_names), 1)
        values = self.q3[j, i]
        adjusted = values - self.q3_mean
        chi2 = self.ld_chi2[j, i]
        ranked = adjusted if key_name == "q3_adjusted" else chi2
        key = np.where(np.isnan(ranked), -np.inf, ranked)
        order = np.argsort(-key, kind="stable")[:k]
        names = np.asarray(self.item_names, dtype=str)
        df = self.ld_df if self.ld_df is not None else np.ones_like(self.q3, dtype=np.int64)
        return {
            "item_1": names[j[order]],
            "item_2": names[i[order]],
            "q3": values[order],
            "q3_adjusted": adjusted[order],
            "ld_chi2": chi2[order],
            "ld_df": df[j[order], i[order]],
        }

    @property
    def table(self) -> Any:
        """The ``top`` most dependent pairs in the ``ranked_by`` order: item_1, item_2, q3, q3_adjusted, ld_chi2, ld_df."""
        return make_table(self.pairs())

    @property
    def matrix(self) -> Any:
        """The raw Q3 matrix as a table with item names (DataFrame when pandas is installed)."""
        return make_table({name: self.q3[:, k] for k, name in enumerate(self.item_names)}, index=self.item_names)

    def __repr__(self) -> str:
        head = (
            f"LocalDependenceResult: {len(self.item_names)} items, mean Q3 {self.q3_mean:.4f} "
            f"(abilities: {self.theta_method}); pairs ranked by {_RANKINGS[self.ranked_by]}"
        )
        return head + "\n" + format_columns({k: list(v) for k, v in self.pairs().items()}, digits=4)

    __str__ = __repr__


def _check_top(top: Any) -> int:
    if isinstance(top, bool) or not isinstance(top, (int, np.integer)) or top < 0:
        raise ParameterError(f"top must be a non-negative integer, got {top!r}")
    return int(top)


def _check_ranking(by: Any) -> str:
    if not isinstance(by, str) or by not in _RANKINGS:
        raise ParameterError(f"by must be 'q3_adjusted' or 'ld_chi2', not {by!r}")
    return by


def local_dependence(
    model: Any,
    responses: Any,
    top: int = 10,
    *,
    theta: str | ArrayLike = "eap",
    missing: Any = None,
    by: str = "q3_adjusted",
) -> LocalDependenceResult:
    """Local dependence of every item pair: Yen's Q3 and Chen and Thissen's LD chi-square.

    Parameters
    ----------
    model : IRTModel
        A fitted (or known-parameter) model of any item families; for
        polytomous items the item score is the category index 0..K-1.
    responses : array-like
        The response matrix (persons by items).
    top : int, default 10
        Number of most dependent pairs in ``.table``.
    theta : {"eap", "wle", "map"} or array-like, default "eap"
        Abilities for the Q3 residuals: estimated from ``responses`` by this
        method (EAP under the model's N(0, 1) prior by default), or given.
        The LD chi-square does not use them.
    missing : number or sequence, optional
        Missing-response codes.
    by : {"q3_adjusted", "ld_chi2"}, default "q3_adjusted"
        How ``.table`` ranks the pairs: by the adjusted Q3 (Q3 minus the
        mean Q3), largest first, or by the LD chi-square, largest first.

    Returns
    -------
    LocalDependenceResult
        The Q3 and LD chi-square matrices, the mean Q3, the adjusted Q3
        (``.adjusted``) and a table of the ``top`` most dependent pairs.

    Notes
    -----
    Q3 of items j and k is the correlation, over the persons who answered
    both, of the standardised residuals (x - E) / sqrt(W) at each person's
    ability, E and W the model's mean and variance of the item score
    (for 0/1 items P and P (1 - P)).  Pairs answered by fewer than three
    persons get NaN.  Raw Q3 averages about -1/(n_items - 1) under local
    independence, so pairs are ranked by Q3 - mean Q3.

    The LD chi-square compares the K_j x K_k table of joint categories of
    the persons who answered both items with N_jk times the model's joint
    probabilities, integrated over the N(0, 1) ability distribution on the
    model's quadrature grid; it has about (K_j - 1)(K_k - 1) degrees of
    freedom (``ld_df``).  It is a screening value: cells with small
    expected counts inflate it, and no p value is given.

    Examples
    --------
    >>> ld = local_dependence(model, data, top=5)
    >>> ld.table  # doctest: +SKIP
    """
    from ._checks import check_memory
    from ._quadrature import normal_grid

    top = _check_top(top)
    by = _check_ranking(by)
    resp, X = model_codes(model, responses, missing)
    bank = model._as_bank()
    names = tuple(str(s) for s in bank.item_names)
    R = float(bank.offsets[-1])
    J = float(bank.n_items)
    check_memory(8.0 * (6.0 * R * R + 6.0 * J * J + 4.0 * min(resp.n_persons, _BLOCK) * max(R, J)),
                 f"the pair tables of {bank.n_items:,} items with {int(R):,} categories in all",
                 "check the items in smaller sets")
    th, method = _abilities(model, resp, theta)
    nodes, w = normal_grid(int(getattr(model, "n_quadpts", 61)))
    two_pl = bank.is_dichotomous and not np.any(np.asarray(getattr(model, "guessing", 0.0)) != 0.0)
    if two_pl and getattr(model, "bank", None) is None:
        # 1PL/2PL: Q3 through the kernel (the same formulas), the LD chi-square by the general route
        a, b, _ = _item_vectors(model)
        q3 = kernel_call(korvane.compute_q3_matrix, resp.matrix, th, a, b)
        _, chi2, df, n_pairs = _pair_statistics(bank, X, th, nodes, w, with_q3=False)
    else:
        # the bank is on the N(0, 1) scale of the grid: a Rasch model's logit abilities are divided by sigma
        q3, chi2, df, n_pairs = _pair_statistics(bank, X, th / _ability_scale(model), nodes, w)
    n_items = q3.shape[0]
    off = q3[~np.eye(n_items, dtype=bool)]
    q3_mean = float(np.nanmean(off)) if off.size and not np.isnan(off).all() else float("nan")
    return LocalDependenceResult(
        item_names=names,
        q3=q3,
        ld_chi2=chi2,
        q3_mean=q3_mean,
        top=top,
        theta_method=method,
        ld_df=df,
        n_pairs=n_pairs.astype(np.int64),
        ranked_by=by,
    )
