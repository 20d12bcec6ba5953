"""Differential item functioning (DIF): SIBTEST and Mantel-Haenszel.

SIBTEST: every studied item is compared between the groups at equal
matching score, the score over the matching items (by default all other
items; SIBTEST always leaves the studied item out).  Within each score level
the mean item scores of the reference and the focal group are compared,
and the differences are averaged with the weights 2 n_R n_F / (n_R + n_F).
A positive beta means the item is easier for the reference group than for
focal persons of the same ability.

By default the level means are regression-corrected (Shealy and Stout,
1993): when the groups differ in mean ability, persons of equal observed
score do not have equal true score (each group's true scores regress to
its own mean), and the plain comparison flags items without DIF.  Each
group's level means are moved along the group's own regression of the item
score on the estimated true score, V_g(k) = mean_g + rho_g (k - mean_g)
(rho_g: coefficient alpha of the matching items in group g from their
pairwise-available covariances; KR-20 for 0/1 items), to the common true
score (V_R(k) + V_F(k)) / 2.  The slope at level k is the difference of the
group's means at the neighbouring levels over the difference of their true
scores.  Levels enter where each group has at least two persons.  The same correction serves
polytomous items (alpha in place of KR-20, as in Chang, Mazzeo and Roussos,
1996).  The corrected beta is a linear combination of the groups' level
means, and its standard error is that combination's sampling error, so it
includes the noise of the slopes.  ``regression_correction=False`` gives the
uncorrected statistic of the kernel ``sibtest_all_items`` (with missing
answers ``sibtest_compute_beta`` per item).

Mantel-Haenszel (``method="mh"``, :mod:`._mh`): the MH odds ratio, the ETS
delta-scale D-DIF and the ETS A/B/C class for 0/1 items; Mantel's test and
the standardized mean difference for polytomous items; matched by default
on the total score including the studied item (Holland and Thayer, 1988).
"""

from __future__ import annotations

import math
import warnings
from collections.abc import Hashable, Iterator, Mapping
from dataclasses import dataclass
from typing import Any, Sequence

import numpy as np
from numpy.typing import ArrayLike

import korvane

from ._checks import check_memory
from ._intake import _names_list, as_responses
from ._tables import make_table
from ._text import format_columns
from .errors import DataWarning, InputTypeError, ParameterError, ResponseError, kernel_call

__all__ = ["DIFResult", "MHResult", "DIFComparison", "dif"]

# Roussos and Stout's (1996) bounds for negligible (A), moderate (B) and large
# (C) DIF on the beta scale of 0/1 items.  For an item scored over a range
# of R points the bounds are R times these: beta is a difference of mean item
# scores, so it grows with the range.
_SIZE_BOUNDS = (0.059, 0.088)

# Levels of the matching score enter the corrected statistic only when each
# group has at least this many persons there (a level mean needs a variance).
_MIN_LEVEL = 2

_MATCHING = ("total", "rest")


def _is_missing_label(value: Any) -> bool:
    if value is None:
        return True
    try:
        return bool(np.isnan(value))
    except (TypeError, ValueError):
        return False


def _group_codes(
    groups: ArrayLike, n_persons: int, reference: Any, focal: Any
) -> tuple[np.ndarray, Any, Any]:
    """Map arbitrary group labels to 0 (reference), 1 (focal) and 2 (neither)."""
    if isinstance(groups, (Mapping, set, frozenset, Iterator, str, bytes)):
        kind = type(groups).__name__
        raise InputTypeError(
            f"groups must hold one label per person in row order (a list, array or Series), not a {kind}; "
            "for a dict keyed by person, pass [d[p] for p in persons] in the order of the response rows"
        )
    labels = np.asarray(groups, dtype=object)
    if labels.ndim != 1:
        labels = labels.reshape(-1) if labels.ndim == 2 and 1 in labels.shape else labels
    if labels.ndim != 1:
        raise ParameterError(f"groups must be one label per person (1-D), got shape {np.shape(groups)}")
    if labels.shape[0] != n_persons:
        raise ParameterError(f"groups holds {labels.shape[0]} labels for {n_persons} persons; give one per row")
    for v in labels:
        if not isinstance(v, Hashable) or isinstance(v, (list, dict, set, np.ndarray)):
            raise InputTypeError(
                f"group labels must be single values (strings, numbers or booleans), but one is a "
                f"{type(v).__name__}: {str(v)[:60]}; give one plain label per person"
            )
    missing = np.array([_is_missing_label(v) for v in labels], dtype=bool)
    present = [v.item() if isinstance(v, np.generic) else v for v in labels[~missing]]
    distinct = list(dict.fromkeys(present))
    try:
        distinct = sorted(distinct)
    except TypeError:
        pass  # labels of mixed kinds keep their order of appearance
    if reference is None and focal is None:
        if len(distinct) != 2:
            shown = ", ".join(repr(v) for v in distinct[:6]) + (" ..." if len(distinct) > 6 else "")
            raise ParameterError(
                f"DIF needs two groups, but groups holds {len(distinct)} distinct label(s) ({shown}); "
                "give exactly two labels, or choose two with reference= and focal="
            )
        reference, focal = distinct
    elif focal is None or reference is None:
        given = reference if focal is None else focal
        if given not in distinct:
            raise ParameterError(f"the group label {given!r} does not occur in groups (labels: {distinct})")
        others = [v for v in distinct if v != given]
        if len(others) != 1:
            raise ParameterError(
                f"groups holds {len(distinct)} labels; with more than two give both reference= and focal="
            )
        reference, focal = (given, others[0]) if focal is None else (others[0], given)
    for role, label in (("reference", reference), ("focal", focal)):
        if label not in distinct:
            raise ParameterError(f"the {role} label {label!r} does not occur in groups (labels: {distinct})")
    if reference == focal:
        raise ParameterError("reference and focal must be two different group labels")
    codes = np.full(n_persons, 2, dtype=np.int32)
    codes[np.array([(not m) and v == reference for v, m in zip(labels, missing)], dtype=bool)] = 0
    codes[np.array([(not m) and v == focal for v, m in zip(labels, missing)], dtype=bool)] = 1
    if missing.any():
        warnings.warn(
            f"{int(missing.sum())} person(s) have no group label (None or NaN) and are left out of the DIF analysis",
            DataWarning,
            stacklevel=3,
        )
    return codes, reference, focal


def _item_list(given: Any, names: tuple[str, ...], what: str) -> np.ndarray | None:
    """Item names or indices as sorted-by-appearance column indices; None stays None."""
    if given is None:
        return None
    if isinstance(given, (Mapping, set, frozenset)):
        raise InputTypeError(f"{what} must be a list of item names or indices, not a {type(given).__name__}")
    items = list(given) if not isinstance(given, (str, int, np.integer)) else [given]
    index = {name: j for j, name in enumerate(names)}
    out = []
    for item in items:
        if isinstance(item, (int, np.integer)) and not isinstance(item, (bool, np.bool_)):
            j = int(item)
            if not 0 <= j < len(names):
                raise ParameterError(f"{what} item index {j} is out of range for {len(names)} items (indices count "
                                     f"from 0, as in Python: 0..{len(names) - 1}); or name the item")
        elif isinstance(item, (str, np.str_)) and str(item) in index:
            j = index[str(item)]
        else:
            raise ParameterError(f"{what} item {item!r} is not an item name or index "
                                 f"(items: {', '.join(names[:8])}{' ...' if len(names) > 8 else ''})")
        out.append(j)
    if len(set(out)) != len(out):
        raise ParameterError(f"{what} lists an item twice; give each item once")
    if not out:
        raise ParameterError(f"{what} is empty; give at least one item" +
                             (", or None for all other items" if what == "anchor" else ", or None for every item"))
    return np.asarray(out, dtype=np.int32)


def _anchor_indices(anchor: Sequence[Any] | None, names: tuple[str, ...]) -> np.ndarray | None:
    return _item_list(anchor, names, "anchor")


def _studied(items: np.ndarray | None, anchors: np.ndarray | None, n_items: int, rest: bool,
             names: tuple[str, ...], method: str) -> tuple[np.ndarray, list[str]]:
    """Boolean mask of the studied items and the notes that say which are not studied and why."""
    notes: list[str] = []
    in_anchor = np.zeros(n_items, dtype=bool)
    if anchors is not None:
        in_anchor[anchors] = True
    if items is not None:
        mask = np.zeros(n_items, dtype=bool)
        mask[items] = True
        clash = mask & in_anchor
        if rest and clash.any():
            bad = [names[j] for j in np.flatnonzero(clash)]
            how = ("SIBTEST always matches on the rest score" if method == "sibtest"
                   else "with matching='rest' the studied item is left out of the matching score")
            raise ParameterError(
                f"{_names_list(bad, 6)} {'is' if len(bad) == 1 else 'are'} both studied (items=) and in the anchor; "
                f"{how}, so an item cannot be studied against an anchor that holds it: take it out of anchor= "
                "or of items=" + ("" if method == "sibtest" else ", or match on the total score (matching='total')")
            )
        if (~mask).any():
            notes.append("only the items given in items= are studied; the other rows are empty")
        return mask, notes
    if rest and anchors is not None:
        mask = ~in_anchor
        if not mask.any():
            raise ParameterError(
                "every item is in the anchor, so under rest-score matching no item is left to study; "
                "give a smaller anchor" + ("" if method == "sibtest" else ", or match on the total score "
                                           "(matching='total')")
            )
        anchored = _names_list([names[j] for j in anchors], 6)
        notes.append(f"the anchor items ({anchored}) form the matching score and are "
                     "not studied: a rest score cannot hold the studied item" +
                     ("" if method == "sibtest" else " (matching='total' studies them too)"))
        return mask, notes
    return np.ones(n_items, dtype=bool), notes


@dataclass(frozen=True, repr=False)
class DIFResult:
    """SIBTEST screen of every item for DIF between two groups.

    Attributes
    ----------
    item_names : tuple of str
        Item names, in column order.
    beta : numpy.ndarray
        Weighted mean difference (reference minus focal) of the item score at
        equal matching scores, regression-corrected unless
        ``regression_correction`` is False; positive favours the reference
        group.  NaN for items not studied or without a usable score level.
    se, z, p : numpy.ndarray
        Standard error, z = beta / se and the two-sided normal p-value.
    flag : numpy.ndarray
        ``p < alpha``.
    size : numpy.ndarray
        "A" negligible, "B" moderate, "C" large: "A" when the test is not
        significant (p >= alpha) or ``|beta| < 0.059 R``; "C" when it is and
        ``|beta| >= 0.088 R``; "B" otherwise; R is the item's score range
        (1 for 0/1 items, so these are Roussos and Stout's bounds).  Empty
        where beta is NaN.
    score_range : numpy.ndarray
        R per item: highest minus lowest observed score.
    reference, focal : object
        The group labels.
    n_reference, n_focal : int
        Persons in each group.
    alpha : float
        Level of the flag and of the size classes.
    anchor : tuple of str or None
        The anchor items, or None when every other item matches.
    regression_correction : bool
        Whether beta is regression-corrected (Shealy and Stout).
    notes : tuple of str
        Items not studied and why; items whose statistic could not be made.
    """

    item_names: tuple[str, ...]
    beta: np.ndarray
    se: np.ndarray
    z: np.ndarray
    p: np.ndarray
    flag: np.ndarray
    size: np.ndarray
    reference: Any
    focal: Any
    n_reference: int
    n_focal: int
    alpha: float
    anchor: tuple[str, ...] | None
    score_range: np.ndarray | None = None
    regression_correction: bool = True
    notes: tuple[str, ...] = ()

    @property
    def table(self) -> Any:
        """Table per item: beta, se, z, p, flag, size."""
        return make_table(
            {"beta": self.beta, "se": self.se, "z": self.z, "p": self.p, "flag": self.flag, "size": self.size},
            index=self.item_names,
        )

    @property
    def flagged(self) -> tuple[str, ...]:
        """Names of the items with ``p < alpha``."""
        return tuple(n for n, f in zip(self.item_names, self.flag) if f)

    def __repr__(self) -> str:
        match = "all other items" if self.anchor is None else "anchor " + ", ".join(self.anchor)
        kind = "regression-corrected" if self.regression_correction else "uncorrected"
        head = (
            f"DIFResult (SIBTEST, {kind}): reference {self.reference!r} (n={self.n_reference}), "
            f"focal {self.focal!r} (n={self.n_focal}); matching on {match}; alpha {self.alpha:g}"
        )
        body = format_columns(
            {
                "item": list(self.item_names),
                "beta": self.beta,
                "se": self.se,
                "z": self.z,
                "p": self.p,
                "flag": list(self.flag),
                "size": list(self.size),
            }
        )
        lines = [head, body, f"  size: A/B/C by |beta| against 0.059 R and 0.088 R (R: score range), "
                             f"B and C only when p < {self.alpha:g}"]
        lines += [f"  note: {n}" for n in self.notes]
        return "\n".join(lines)

    __str__ = __repr__


def dif(
    responses: Any,
    groups: ArrayLike,
    anchor: Sequence[Any] | None = None,
    alpha: float = 0.05,
    *,
    reference: Any = None,
    focal: Any = None,
    missing: Any = None,
    item_names: Sequence[str] | None = None,
    method: str = "sibtest",
    matching: str | None = None,
    items: Sequence[Any] | None = None,
    regression_correction: bool = True,
) -> Any:
    """Screen items for differential item functioning (SIBTEST, Mantel-Haenszel, or both).

    Parameters
    ----------
    responses : array-like
        Persons by items (as for :func:`korvane_irt.fit`); item scores are used
        with their numeric values, so polytomous scores work too.
    groups : array-like
        One group label per person, of any kind (strings, numbers, booleans).
        Persons labelled None or NaN are left out (with a warning).
    anchor : sequence of item names or indices, optional
        Items that form the matching score; by default all items.  Under
        rest-score matching (SIBTEST, or MH with ``matching="rest"``) the
        anchor items are not studied, since the matching score may not hold
        the studied item; under total-score matching every item is studied
        and joins the anchor score.
    alpha : float, default 0.05
        Level of ``flag`` and of SIBTEST's size classes.
    reference, focal : object, optional
        The labels of the reference and the focal group.  By default the two
        labels in ``groups``, the first in sorted order being the reference.
        With more than two labels both must be given; the other persons are
        left out.
    missing : number or sequence, optional
        Missing-response codes.  Persons with missing answers stay in: for
        each studied item, the persons who answered it are matched on the
        score of the matching items they answered, scaled to the full set of
        matching items (round(score x full maximum / answered maximum));
        persons who answered every matching item keep their plain score.
    item_names : sequence of str, optional
        Names for the items (default from the DataFrame columns, or item1 ...).
    method : {"sibtest", "mh", "all"}, default "sibtest"
        "mh": Mantel-Haenszel for 0/1 items (odds ratio, ETS D-DIF with its
        SE, chi-square, ETS class A/B/C) and Mantel's test with the
        standardized mean difference for polytomous items; "all": both
        methods side by side.
    matching : {"total", "rest"}, optional
        Mantel-Haenszel's matching score: the total score including the
        studied item (Holland and Thayer; the default), which keeps the rate
        of false flags when the groups differ in mean ability, or the rest
        score without it.  SIBTEST always matches on the rest score, so
        ``matching="total"`` with ``method="sibtest"`` is refused.
    items : sequence of item names or indices, optional
        The items to study (default: every item, apart from the anchor items
        under rest-score matching).  The other rows of the results are NaN.
    regression_correction : bool, default True
        SIBTEST's Shealy-Stout regression correction of the level means;
        False gives the uncorrected statistic, which flags items without DIF
        far too often when the groups differ in mean ability.

    Returns
    -------
    DIFResult, MHResult or DIFComparison
        Per item: beta, se, z, p, flag and size for SIBTEST; see
        :class:`MHResult` and :class:`DIFComparison` (``.table`` of each).

    Raises
    ------
    ParameterError
        When ``groups`` does not give exactly two groups (and ``reference`` /
        ``focal`` do not choose two), has the wrong length, ``anchor`` or
        ``items`` name unknown items, or a studied item is in the anchor under
        rest-score matching.
    InputTypeError
        When ``groups`` is not a sequence of single labels (a dict, a set, a
        generator, a label that is a list or dict).
    ResponseError
        When a group has no person.

    Examples
    --------
    >>> result = dif(data, sex, reference="male")
    >>> result.table  # doctest: +SKIP
    """
    m = str(method).lower() if isinstance(method, str) else method
    if m not in ("sibtest", "mh", "all"):
        raise ParameterError(f"method must be 'sibtest', 'mh' or 'all', not {method!r}")
    kind = "total" if matching is None else str(matching).lower() if isinstance(matching, str) else matching
    if kind not in _MATCHING:
        raise ParameterError(f"matching must be 'total' (with the studied item) or 'rest' (without it), "
                             f"not {matching!r}")
    if m == "sibtest" and matching is not None and kind != "rest":
        raise ParameterError("SIBTEST always matches on the rest score (its matching score never holds the studied "
                             "item); matching='total' chooses Mantel-Haenszel's matching score: use method='mh' "
                             "or method='all'")
    if not isinstance(regression_correction, (bool, np.bool_)):
        raise ParameterError(f"regression_correction must be True or False, not {regression_correction!r}")
    resp = as_responses(responses, missing=missing, model=None, item_names=item_names, check=False,
                        id_hint="a group column goes to groups= (for example groups=frame.pop('group'))")
    if isinstance(alpha, (bool, np.bool_)) or not isinstance(alpha, (int, float, np.integer, np.floating)):
        raise ParameterError(f"alpha must be a number between 0 and 1, got {alpha!r}")
    alpha = float(alpha)
    if not 0.0 < alpha < 1.0:
        raise ParameterError(f"alpha must be between 0 and 1, got {alpha}")
    codes, reference, focal = _group_codes(groups, resp.n_persons, reference, focal)
    names = resp.item_names
    anchors = _anchor_indices(anchor, names)
    chosen = _item_list(items, names, "items")
    x = resp.matrix
    # the int64 item scores, their masks and the score vectors; the items' covariance matrices
    check_memory(float(x.shape[0]) * x.shape[1] * 26.0 + 48.0 * float(x.shape[1]) ** 2,
                 f"DIF on {x.shape[0]:,} persons and {x.shape[1]:,} items", "study fewer persons or items at a time")
    keep = codes != 2
    x = np.ascontiguousarray(x[keep])
    codes = np.ascontiguousarray(codes[keep])
    n_ref, n_foc = int((codes == 0).sum()), int((codes == 1).sum())
    for label, count in ((reference, n_ref), (focal, n_foc)):
        if count == 0:
            raise ResponseError(f"the group {label!r} has no person with answers")
    anchor_names = None if anchors is None else tuple(names[j] for j in anchors)
    sib = mh = None
    if m in ("sibtest", "all"):
        studied, notes = _studied(chosen, anchors, len(names), True, names, "sibtest")
        sib = _sibtest(x, codes, anchors, names, reference, focal, alpha, anchor_names, n_ref, n_foc,
                       studied, notes, bool(regression_correction))
    if m in ("mh", "all"):
        studied, notes = _studied(chosen, anchors, len(names), kind == "rest", names, "mh")
        mh = _mh_screen(x, codes, anchors, names, reference, focal, alpha, anchor_names, kind, studied, notes)
    if sib is None:
        assert mh is not None
        return mh
    if mh is None:
        return sib
    return DIFComparison(sibtest=sib, mh=mh)


def _shifted(x: np.ndarray) -> np.ndarray:
    """Item scores from 0 (the lowest observed code of each item) as int64, missing = -1."""
    out = x.astype(np.int64)
    for j in range(x.shape[1]):
        col = x[:, j]
        ok = col >= 0
        if ok.any():
            out[ok, j] = col[ok].astype(np.int64) - int(col[ok].min())
    return np.where(x >= 0, out, -1)


def _ranks(score: np.ndarray) -> np.ndarray:
    """Matching scores as int32 ranks (equal scores equal ranks, order kept) for the int32 kernel input.

    The kernel only groups and orders the scores, so ranks give its result
    exactly, while a cast of 64-bit sums to int32 would wrap them.
    """
    _, index = np.unique(score, return_inverse=True)
    return np.ascontiguousarray(index.reshape(-1), dtype=np.int32)


def _kernel_beta(y_ref: np.ndarray, y_foc: np.ndarray, s_ref: np.ndarray, s_foc: np.ndarray) -> tuple[float, float]:
    """Uncorrected beta and its SE from the single-subtest kernel (scores of any size)."""
    ranks = _ranks(np.concatenate([s_ref, s_foc]))
    b, se, _, _ = kernel_call(
        korvane.sibtest_compute_beta,
        np.ascontiguousarray(y_ref.reshape(-1, 1), dtype=np.int32),
        np.ascontiguousarray(y_foc.reshape(-1, 1), dtype=np.int32),
        ranks[: s_ref.size].copy(),
        ranks[s_ref.size:].copy(),
        np.array([0], dtype=np.int32),
    )
    return float(b), float(se)


def _corrected_beta(y: np.ndarray, score: np.ndarray, focal: np.ndarray,
                    rho: tuple[float, float]) -> tuple[float, float]:
    """Regression-corrected SIBTEST beta and its standard error (Shealy and Stout, 1993).

    ``y`` item scores, ``score`` matching scores (int64), ``focal`` True for
    focal persons, ``rho`` the reliability of the matching score in the
    reference and the focal group.  Level k of group g has n_gk persons,
    mean m_gk and variance s2_gk; the estimated true score of the level is
    V_g(k) = X_g + rho_g (k - X_g) with X_g the group's mean matching score.
    The adjusted mean is m*_gk = m_gk + c_gk (m_g,hi - m_g,lo), with
    c_gk = (V(k) - V_g(k)) / (V_g(hi) - V_g(lo)), V(k) = (V_R(k) + V_F(k)) / 2
    and lo, hi the group's neighbouring levels (k itself at either end).
    beta = sum_k w_k (m*_Rk - m*_Fk) / sum_k w_k over the levels where both
    groups have at least two persons.  beta is linear in the level means, so
    Var(beta) = sum_g sum_l coef_gl^2 s2_gl / n_gl exactly for fixed rho
    and group means.
    """
    distinct, inverse = np.unique(score, return_inverse=True)
    level_index = inverse.reshape(-1)
    values = distinct.astype(np.float64)
    n_levels = values.size
    yf = y.astype(np.float64)
    n, mean, var = [], [], []
    for rows in (~focal, focal):
        count = np.bincount(level_index[rows], minlength=n_levels).astype(np.float64)
        total = np.bincount(level_index[rows], weights=yf[rows], minlength=n_levels)
        mu = np.where(count > 0, total / np.where(count > 0, count, 1.0), 0.0)
        dev = yf[rows] - mu[level_index[rows]]
        ss = np.bincount(level_index[rows], weights=dev * dev, minlength=n_levels)
        n.append(count)
        mean.append(mu)
        var.append(np.where(count > 1, ss / np.where(count > 1, count - 1.0, 1.0), 0.0))
    use = (n[0] >= _MIN_LEVEL) & (n[1] >= _MIN_LEVEL)
    if not use.any():
        return math.nan, math.nan
    w = np.zeros(n_levels)
    w[use] = 2.0 * n[0][use] * n[1][use] / (n[0][use] + n[1][use])
    w /= w.sum()
    centre = [float(np.dot(n[g], values) / n[g].sum()) for g in (0, 1)]
    true = [centre[g] + rho[g] * (values - centre[g]) for g in (0, 1)]
    common = 0.5 * (true[0] + true[1])
    coef = [w.copy(), -w]
    at = np.flatnonzero(use)
    for g, sign in ((0, 1.0), (1, -1.0)):
        occupied = np.flatnonzero(n[g] >= _MIN_LEVEL)
        i = np.searchsorted(occupied, at)
        lo = occupied[np.maximum(i - 1, 0)]
        hi = occupied[np.minimum(i + 1, occupied.size - 1)]
        span = true[g][hi] - true[g][lo]
        ok = span > 0
        c = np.zeros(at.size)
        c[ok] = (common[at[ok]] - true[g][at[ok]]) / span[ok]
        np.add.at(coef[g], hi, sign * w[at] * c)
        np.add.at(coef[g], lo, -sign * w[at] * c)
    beta = float(np.dot(coef[0], mean[0]) + np.dot(coef[1], mean[1]))
    variance = 0.0
    for g in (0, 1):
        nz = coef[g] != 0.0
        variance += float(np.sum(coef[g][nz] ** 2 * var[g][nz] / n[g][nz]))
    return beta, math.sqrt(variance)


def _group_covariances(xs: np.ndarray, rows: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Pairwise-available covariances (divisor n - 1) of the item scores over the given persons.

    Returns the item-by-item matrix (0 where fewer than two persons answered
    both items) and the items at least two of these persons answered.
    """
    sub = xs[rows]
    answered = (sub >= 0).astype(np.float64)
    vals = np.where(sub >= 0, sub, 0).astype(np.float64)
    both = answered.T @ answered
    sums = vals.T @ answered  # [k, l]: sum of x_k over the persons who answered k and l
    products = vals.T @ vals
    with np.errstate(invalid="ignore", divide="ignore"):
        cov = (products - sums * sums.T / both) / (both - 1.0)
    cov = np.where(both > 1, cov, 0.0)
    return cov, np.diag(both) > 1


def _reliabilities(cov: np.ndarray, available: np.ndarray, matching: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Coefficient alpha of every item's rest score over the matching items (the item itself left out).

    alpha = m / (m - 1) (1 - trace / sum) over the m matching items the group
    answered, from their covariance matrix: KR-20 for 0/1 items, the
    reliability of the scaled score under missing answers.  Returns alpha
    per item and m per item.
    """
    members = matching[available[matching]]
    row = cov[:, members].sum(axis=1)
    whole, trace = float(row[members].sum()), float(np.trace(cov[np.ix_(members, members)]))
    inside = np.zeros(cov.shape[0], dtype=bool)
    inside[members] = True
    own = np.diag(cov)
    total = np.where(inside, whole - 2.0 * row + own, whole)
    spread = np.where(inside, trace - own, trace)
    m = np.where(inside, members.size - 1, members.size).astype(np.float64)
    with np.errstate(invalid="ignore", divide="ignore"):
        alpha = np.where((m >= 2) & (total > 0), m / (m - 1.0) * (1.0 - spread / total), np.nan)
    return np.minimum(alpha, 1.0), m


def _size_class(beta: np.ndarray, p: np.ndarray, score_range: np.ndarray, alpha: float) -> np.ndarray:
    magnitude = np.abs(beta)
    significant = p < alpha
    small = ~significant | (magnitude < _SIZE_BOUNDS[0] * score_range)
    large = significant & (magnitude >= _SIZE_BOUNDS[1] * score_range)
    return np.where(np.isnan(beta), "", np.where(small, "A", np.where(large, "C", "B")))


def _sibtest(x: np.ndarray, codes: np.ndarray, anchors: np.ndarray | None, names: tuple[str, ...], reference: Any,
             focal: Any, alpha: float, anchor_names: tuple[str, ...] | None, n_ref: int, n_foc: int,
             studied: np.ndarray, notes: list[str], corrected: bool) -> DIFResult:
    from ._distributions import normal_sf
    from ._mh import matching_scorer

    J = x.shape[1]
    xs = _shifted(x)
    complete = bool((x >= 0).all())
    score_range = np.array([float(xs[xs[:, j] >= 0, j].max(initial=0)) for j in range(J)])
    beta, se, z, p = (np.full(J, np.nan) for _ in range(4))
    focal_mask = codes == 1
    matching = np.arange(J) if anchors is None else anchors.astype(np.int64)
    if not corrected and complete:
        kb, kz, kp = kernel_call(korvane.sibtest_all_items, x, codes, anchors)
        with np.errstate(invalid="ignore", divide="ignore"):
            ks = kb / kz
        beta[studied], z[studied], p[studied], se[studied] = kb[studied], kz[studied], kp[studied], ks[studied]
    unreliable: list[str] = []
    reliability = []
    if corrected:
        for g in (0, 1):
            cov, available = _group_covariances(xs, codes == g)
            reliability.append(_reliabilities(cov, available, matching)[0])
    totals = xs[:, matching].sum(axis=1, dtype=np.int64) if complete else None
    scorer = None if complete else matching_scorer(xs, matching)
    for j in np.flatnonzero(studied):
        cols = matching[matching != j]
        if cols.size == 0:
            continue
        if not corrected and complete:
            if np.isfinite(se[j]) and np.isfinite(z[j]) and z[j] != 0.0:
                continue
            if not np.isfinite(beta[j]):
                continue
            # beta = 0 or a zero SE: the kernel gives no z, so take the SE from the single-item kernel
            s = xs[:, cols].sum(axis=1, dtype=np.int64)
            _, se[j] = _kernel_beta(x[~focal_mask, j], x[focal_mask, j], s[~focal_mask], s[focal_mask])
            continue
        if complete:
            score = (xs[:, cols].sum(axis=1, dtype=np.int64) if totals is None
                     else totals - xs[:, j] if cols.size < matching.size else totals)
            usable = np.ones(x.shape[0], dtype=bool)
        else:
            assert scorer is not None
            score, usable = scorer(int(j), False)
        r, f = usable & ~focal_mask, usable & focal_mask
        if not r.any() or not f.any():
            continue
        if not corrected:
            beta[j], se[j] = _kernel_beta(x[r, j], x[f, j], score[r], score[f])
        else:
            rho = (float(reliability[0][j]), float(reliability[1][j]))
            if not all(0.0 < v <= 1.0 for v in rho):
                unreliable.append(names[j])
                continue
            beta[j], se[j] = _corrected_beta(xs[usable, j], score[usable], focal_mask[usable],
                                             (rho[0], rho[1]))
        if np.isfinite(se[j]) and se[j] > 1e-10:
            z[j] = beta[j] / se[j]
            p[j] = 2.0 * normal_sf(abs(z[j]))
    if unreliable:
        notes = notes + [f"no regression-corrected statistic for {_names_list(unreliable, 6)}: the matching score has "
                         "no positive reliability (coefficient alpha) in a group, so true scores cannot be "
                         "estimated; use more matching items, or regression_correction=False"]
    return DIFResult(
        item_names=names,
        beta=beta,
        se=se,
        z=z,
        p=p,
        flag=np.asarray(p < alpha),
        size=_size_class(beta, p, score_range, alpha),
        reference=reference,
        focal=focal,
        n_reference=n_ref,
        n_focal=n_foc,
        alpha=alpha,
        anchor=anchor_names,
        score_range=score_range,
        regression_correction=corrected,
        notes=tuple(notes),
    )


def _mh_screen(x: np.ndarray, codes: np.ndarray, anchors: np.ndarray | None, names: tuple[str, ...],
               reference: Any, focal: Any, alpha: float, anchor_names: tuple[str, ...] | None, matching: str,
               studied: np.ndarray, notes: list[str]) -> "MHResult":
    from ._mh import ets_class, ets_class_polytomous, mantel_haenszel, mantel_polytomous, matching_scorer

    xs = _shifted(x)
    J = xs.shape[1]
    match_items = np.arange(J) if anchors is None else np.asarray(anchors, dtype=np.int64)
    total = matching == "total"
    cols = {k: np.full(J, np.nan) for k in ("odds_ratio", "d_dif", "d_dif_se", "chi2", "p", "smd", "esd")}
    test = np.full(J, "", dtype=object)
    ets = np.full(J, "", dtype=object)
    n_used = np.zeros(J, dtype=np.int64)
    focal_mask = codes == 1
    scorer = matching_scorer(xs, match_items)
    for j in np.flatnonzero(studied):
        if not total and match_items[match_items != j].size == 0:
            continue
        score, usable = scorer(int(j), total)
        y = xs[usable, j]
        n_used[j] = int(usable.sum())
        if y.size == 0:
            continue
        fm = focal_mask[usable]
        s = score[usable]
        if y.max() <= 1:
            r = mantel_haenszel(y, fm, s)
            test[j] = "MH"
            cols["odds_ratio"][j], cols["d_dif"][j], cols["d_dif_se"][j] = r["odds_ratio"], r["d_dif"], r["se"]
            cols["chi2"][j], cols["p"][j] = r["chi2"], r["p"]
            ets[j] = ets_class(r["d_dif"], r["se"], r["p"])
            # the SMD of a 0/1 item: focal minus matched reference proportion correct
            cols["smd"][j] = mantel_polytomous(y, fm, s)["smd"]
        else:
            r = mantel_polytomous(y, fm, s)
            test[j] = "Mantel"
            cols["chi2"][j], cols["p"][j], cols["smd"][j], cols["esd"][j] = r["chi2"], r["p"], r["smd"], r["esd"]
            ets[j] = ets_class_polytomous(r["esd"], r["p"])
    return MHResult(item_names=names, test=test.astype(str), odds_ratio=cols["odds_ratio"], d_dif=cols["d_dif"],
                    d_dif_se=cols["d_dif_se"], chi2=cols["chi2"], p=cols["p"], smd=cols["smd"], esd=cols["esd"],
                    ets=ets.astype(str), flag=np.asarray(cols["p"] < alpha), n=n_used, reference=reference,
                    focal=focal, alpha=alpha, anchor=anchor_names, matching=matching, notes=tuple(notes))


@dataclass(frozen=True, repr=False)
class MHResult:
    """Mantel-Haenszel DIF screen (Mantel's test for polytomous items).

    Attributes
    ----------
    item_names : tuple of str
    test : numpy.ndarray
        "MH" (0/1 item) or "Mantel" (polytomous item) per item.
    odds_ratio : numpy.ndarray
        MH common odds ratio alpha, reference over focal (0/1 items): above 1
        the item favours the reference group.
    d_dif, d_dif_se : numpy.ndarray
        MH D-DIF = -2.35 ln(alpha) on the ETS delta scale (negative: the item
        is harder for the focal group) and its standard error (Robins,
        Breslow and Greenland).
    chi2, p : numpy.ndarray
        MH chi-square with continuity correction (0/1 items) or Mantel's
        chi-square (polytomous items), 1 df, and its p value.
    smd, esd : numpy.ndarray
        Standardized mean difference, focal minus matched reference mean item
        score (focal-weighted over the strata), and SMD / item SD
        (polytomous items).
    ets : numpy.ndarray
        ETS class A (negligible), B (moderate) or C (large); see
        :func:`korvane_irt._mh.ets_class` and ``ets_class_polytomous``.
    flag : numpy.ndarray
        ``p < alpha``.
    n : numpy.ndarray
        Persons in each item's analysis.
    reference, focal, alpha, anchor
        As for :class:`DIFResult`.
    matching : str
        "total": matched on the total score including the studied item
        (Holland and Thayer); "rest": on the score without it.
    notes : tuple of str
        Items not studied and why.
    """

    item_names: tuple[str, ...]
    test: np.ndarray
    odds_ratio: np.ndarray
    d_dif: np.ndarray
    d_dif_se: np.ndarray
    chi2: np.ndarray
    p: np.ndarray
    smd: np.ndarray
    esd: np.ndarray
    ets: np.ndarray
    flag: np.ndarray
    n: np.ndarray
    reference: Any
    focal: Any
    alpha: float
    anchor: tuple[str, ...] | None
    matching: str = "total"
    notes: tuple[str, ...] = ()

    def columns(self) -> dict[str, Any]:
        return {"test": self.test, "n": self.n, "odds_ratio": self.odds_ratio, "d_dif": self.d_dif,
                "d_dif_se": self.d_dif_se, "chi2": self.chi2, "p": self.p, "smd": self.smd, "esd": self.esd,
                "ets": self.ets, "flag": self.flag}

    @property
    def table(self) -> Any:
        """Table per item: test, n, odds_ratio, d_dif, d_dif_se, chi2, p, smd, esd, ets, flag."""
        return make_table(self.columns(), index=self.item_names)

    @property
    def flagged(self) -> tuple[str, ...]:
        """Names of the items with ``p < alpha``."""
        return tuple(n for n, f in zip(self.item_names, self.flag) if f)

    def __repr__(self) -> str:
        over = "all items" if self.anchor is None else "the anchor " + ", ".join(self.anchor)
        match = (f"the total score over {over} with the studied item" if self.matching == "total"
                 else f"the rest score over {over} without the studied item")
        head = (f"MHResult (Mantel-Haenszel): reference {self.reference!r}, focal {self.focal!r}; matching on "
                f"{match}; alpha {self.alpha:g}")
        cols: dict[str, Any] = {"item": list(self.item_names)}
        cols.update({k: list(v) if v.dtype.kind in "OUb" else v for k, v in self.columns().items()})
        lines = [head, format_columns(cols, digits=3)] + [f"  note: {n}" for n in self.notes]
        return "\n".join(lines)

    __str__ = __repr__


@dataclass(frozen=True, repr=False)
class DIFComparison:
    """SIBTEST and Mantel-Haenszel side by side (``dif(..., method="all")``)."""

    sibtest: DIFResult
    mh: MHResult

    @property
    def item_names(self) -> tuple[str, ...]:
        return self.sibtest.item_names

    def columns(self) -> dict[str, Any]:
        s, m = self.sibtest, self.mh
        return {"sibtest_beta": s.beta, "sibtest_se": s.se, "sibtest_p": s.p, "sibtest_size": s.size,
                "mh_test": m.test, "mh_d_dif": m.d_dif, "mh_d_dif_se": m.d_dif_se, "mh_smd": m.smd,
                "mh_chi2": m.chi2, "mh_p": m.p, "mh_ets": m.ets}

    @property
    def table(self) -> Any:
        """One row per item with the SIBTEST and the MH columns (names starting ``sibtest_`` and ``mh_``)."""
        return make_table(self.columns(), index=self.item_names)

    def __repr__(self) -> str:
        s, m = self.sibtest, self.mh
        over = "all items" if s.anchor is None else "the anchor " + ", ".join(s.anchor)
        kind = "regression-corrected" if s.regression_correction else "uncorrected"
        head = (f"DIFComparison (SIBTEST and Mantel-Haenszel): reference {s.reference!r} (n={s.n_reference}), "
                f"focal {s.focal!r} (n={s.n_focal}); matching over {over}: SIBTEST on the rest score ({kind}), "
                f"MH on the {m.matching} score; alpha {s.alpha:g}")
        cols: dict[str, Any] = {"item": list(self.item_names)}
        cols.update({k: list(v) if v.dtype.kind in "OUb" else v for k, v in self.columns().items()})
        notes = [f"SIBTEST: {n}" for n in s.notes] + [f"MH: {n}" for n in m.notes]
        lines = [head, format_columns(cols, digits=3),
                 f"  sibtest_size: A/B/C by |beta| against 0.059 R and 0.088 R (R: score range), B and C only when "
                 f"p < {s.alpha:g}; mh_ets: the ETS classes"] + [f"  note: {n}" for n in notes]
        return "\n".join(lines)

    __str__ = __repr__
