"""Differential item functioning (DIF): SIBTEST and Mantel-Haenszel.

SIBTEST: every item is studied in turn: persons are matched on their score
over the anchor items (by default all other items), and within each score
level the mean response of the reference group minus that of the focal
group is averaged with weights 2 n_R n_F / (n_R + n_F).  A positive beta
means the item is easier for the reference group than for focal persons of
the same matching score.  The screen runs in the kernel
``sibtest_all_items``; with missing answers each item runs through
``sibtest_compute_beta`` with the matching scores of :mod:`._mh`.

Mantel-Haenszel (``method="mh"``, :mod:`._mh`): the MH odds ratio, the ETS
delta-scale D-DIF and the ETS A/B/C class for 0/1 items; Mantel's test and
the standardized mean difference for polytomous items.
"""

from __future__ import annotations

import warnings
from dataclasses import dataclass
from typing import Any, Sequence

import numpy as np
from numpy.typing import ArrayLike

import korvane

from ._intake import as_responses
from ._tables import make_table
from ._text import format_columns
from .errors import DataWarning, ParameterError, ResponseError, kernel_call

__all__ = ["DIFResult", "MHResult", "DIFComparison", "dif"]

# Roussos and Stout's (1996) bounds for negligible (A), moderate (B) and large
# (C) DIF on the beta scale of dichotomous items.
_SIZE_BOUNDS = (0.059, 0.088)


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
    labels = np.asarray(groups, dtype=object)
    if labels.ndim != 1:
        labels = labels.reshape(-1) if labels.ndim == 2 and 1 in labels.shape else labels
    if labels.ndim != 1:
        raise ParameterError(f"groups must be one label per person (1-D), got shape {np.shape(groups)}")
    if labels.shape[0] != n_persons:
        raise ParameterError(f"groups holds {labels.shape[0]} labels for {n_persons} persons; give one per row")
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


def _anchor_indices(anchor: Sequence[Any] | None, names: tuple[str, ...]) -> np.ndarray | None:
    if anchor is None:
        return None
    items = list(anchor) if not isinstance(anchor, (str, int, np.integer)) else [anchor]
    index = {name: j for j, name in enumerate(names)}
    out = []
    for item in items:
        if isinstance(item, (int, np.integer)) and not isinstance(item, bool):
            j = int(item)
            if not 0 <= j < len(names):
                raise ParameterError(f"anchor item index {j} is out of range for {len(names)} items (indices count "
                                     f"from 0, as in Python: 0..{len(names) - 1}); or name the item")
        elif str(item) in index:
            j = index[str(item)]
        else:
            raise ParameterError(f"anchor item {item!r} is not an item name or index (items: {', '.join(names[:8])} ...)")
        out.append(j)
    if len(set(out)) != len(out):
        raise ParameterError("anchor lists an item twice; give each anchor item once")
    if not out:
        raise ParameterError("anchor is empty; give at least one anchor item, or None for all other items")
    return np.asarray(out, dtype=np.int32)


def _direct_se(x: np.ndarray, codes: np.ndarray, anchors: np.ndarray | None, item: int) -> float:
    """Standard error of one item's beta from the single-subtest kernel."""
    match = [k for k in (range(x.shape[1]) if anchors is None else anchors) if k != item]
    if not match:
        return float("nan")
    cols = np.asarray(match, dtype=np.intp)
    ref, foc = x[codes == 0], x[codes == 1]
    _, se, _, _ = kernel_call(
        korvane.sibtest_compute_beta,
        np.ascontiguousarray(ref),
        np.ascontiguousarray(foc),
        np.ascontiguousarray(ref[:, cols].sum(axis=1), dtype=np.int32),
        np.ascontiguousarray(foc[:, cols].sum(axis=1), dtype=np.int32),
        np.array([item], dtype=np.int32),
    )
    return float(se)


@dataclass(frozen=True, repr=False)
class DIFResult:
    """SIBTEST screen of every item for DIF between two groups.

    Attributes
    ----------
    item_names : tuple of str
        Item names, in column order.
    beta : numpy.ndarray
        Weighted mean difference (reference minus focal) of the item score at
        equal matching scores; positive favours the reference group.
    se, z, p : numpy.ndarray
        Standard error, z = beta / se and the two-sided normal p-value.
    flag : numpy.ndarray
        ``p < alpha``.
    size : numpy.ndarray
        Roussos-Stout category of ``|beta|``: "A" negligible (< 0.059),
        "B" moderate, "C" large (>= 0.088); empty where beta is NaN.
    reference, focal : object
        The group labels.
    n_reference, n_focal : int
        Persons in each group.
    alpha : float
        Level of the flag.
    anchor : tuple of str or None
        The anchor items, or None when every other item matches.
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
        head = (
            f"DIFResult (SIBTEST): reference {self.reference!r} (n={self.n_reference}), "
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
        return head + "\n" + body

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
) -> Any:
    """Screen every item for differential item functioning (SIBTEST, Mantel-Haenszel, or both).

    Parameters
    ----------
    responses : array-like
        Persons by items (as for :func:`korvane_irt.fit`); item scores are used
        with their numeric values, so polytomous scores work too.
    groups : array-like
        One group label per person, of any kind (strings, numbers, booleans).
        Persons labelled None or NaN are left out (with a warning).
    anchor : sequence of item names or indices, optional
        Items that form the matching score; by default all items other than
        the one studied.
    alpha : float, default 0.05
        Level of ``flag``.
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
        SE, continuity-corrected chi-square, ETS class A/B/C) and Mantel's
        test with the standardized mean difference for polytomous items;
        "all": both methods side by side.

    Returns
    -------
    DIFResult, MHResult or DIFComparison
        Per item: beta, se, z, p, flag and size for SIBTEST; see
        :class:`MHResult` and :class:`DIFComparison` (``.table`` of each).

    Raises
    ------
    ParameterError
        When ``groups`` does not give exactly two groups (and ``reference`` /
        ``focal`` do not choose two), has the wrong length, or ``anchor``
        names unknown items.
    ResponseError
        When a group has no person.

    Examples
    --------
    >>> result = dif(data, sex, reference="male")
    >>> result.table  # doctest: +SKIP
    """
    m = str(method).lower()
    if m not in ("sibtest", "mh", "all"):
        raise ParameterError(f"method must be 'sibtest', 'mh' or 'all', not {method!r}")
    resp = as_responses(responses, missing=missing, model=None, item_names=item_names, check=False,
                        id_hint="a group column goes to groups= (for example groups=frame.pop('group'))")
    try:
        alpha = float(alpha)
    except (TypeError, ValueError):
        raise ParameterError(f"alpha must be a number between 0 and 1, got {alpha!r}") from None
    if not 0.0 < alpha < 1.0:
        raise ParameterError(f"alpha must be between 0 and 1, got {alpha}")
    codes, reference, focal = _group_codes(groups, resp.n_persons, reference, focal)
    names = resp.item_names
    anchors = _anchor_indices(anchor, names)
    x = resp.matrix
    keep = codes != 2
    x = np.ascontiguousarray(x[keep])
    codes = np.ascontiguousarray(codes[keep])
    n_ref, n_foc = int((codes == 0).sum()), int((codes == 1).sum())
    for label, count in ((reference, n_ref), (focal, n_foc)):
        if count == 0:
            raise ResponseError(f"the group {label!r} has no person with answers")
    anchor_names = None if anchors is None else tuple(names[j] for j in anchors)
    if m == "mh":
        return _mh_screen(x, codes, anchors, names, reference, focal, alpha, anchor_names)
    sib = _sibtest(x, codes, anchors, names, reference, focal, alpha, anchor_names, n_ref, n_foc)
    if m == "sibtest":
        return sib
    return DIFComparison(sibtest=sib, mh=_mh_screen(x, codes, anchors, names, reference, focal, alpha, anchor_names))


def _shifted(x: np.ndarray) -> np.ndarray:
    """Item scores from 0 (the lowest observed code of each item), missing = -1."""
    out = x.astype(np.int64)
    for j in range(x.shape[1]):
        col = x[:, j]
        ok = col >= 0
        if ok.any():
            out[ok, j] = col[ok] - col[ok].min()
    return np.where(x >= 0, out, -1)


def _sibtest(x: np.ndarray, codes: np.ndarray, anchors: np.ndarray | None, names: tuple[str, ...], reference: Any,
             focal: Any, alpha: float, anchor_names: tuple[str, ...] | None, n_ref: int, n_foc: int) -> DIFResult:
    if (x >= 0).all():
        beta, z, p = kernel_call(korvane.sibtest_all_items, x, codes, anchors)
        with np.errstate(invalid="ignore", divide="ignore"):
            se = beta / z
        for j in np.flatnonzero(~(np.isfinite(se) & np.isfinite(z) & (z != 0.0))):
            se[j] = _direct_se(x, codes, anchors, int(j)) if np.isfinite(beta[j]) else np.nan
    else:
        beta, se, z, p = _sibtest_missing(x, codes, anchors)
    magnitude = np.abs(beta)
    size = np.where(
        np.isnan(beta), "", np.where(magnitude < _SIZE_BOUNDS[0], "A", np.where(magnitude < _SIZE_BOUNDS[1], "B", "C"))
    )
    return DIFResult(
        item_names=names,
        beta=beta,
        se=se,
        z=z,
        p=p,
        flag=np.asarray(p < alpha),
        size=size,
        reference=reference,
        focal=focal,
        n_reference=n_ref,
        n_focal=n_foc,
        alpha=alpha,
        anchor=anchor_names,
    )


def _sibtest_missing(x: np.ndarray, codes: np.ndarray,
                     anchors: np.ndarray | None) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    """SIBTEST item by item, each person matched on the scaled score of the matching items they answered."""
    from ._distributions import normal_sf
    from ._mh import matching_scores

    J = x.shape[1]
    matching = np.arange(J) if anchors is None else np.asarray(anchors, dtype=np.int64)
    beta, se, z, p = (np.full(J, np.nan) for _ in range(4))
    for j in range(J):
        if matching[matching != j].size == 0:
            continue
        score, usable = matching_scores(x, j, matching)
        r = usable & (codes == 0)
        f = usable & (codes == 1)
        if not r.any() or not f.any():
            continue
        b, s, _, _ = kernel_call(
            korvane.sibtest_compute_beta,
            np.ascontiguousarray(x[r][:, [j]]),
            np.ascontiguousarray(x[f][:, [j]]),
            np.ascontiguousarray(score[r], dtype=np.int32),
            np.ascontiguousarray(score[f], dtype=np.int32),
            np.array([0], dtype=np.int32),
        )
        beta[j], se[j] = b, s
        if np.isfinite(s) and s > 0:
            z[j] = b / s
            p[j] = 2.0 * normal_sf(abs(z[j]))
    return beta, se, z, p


def _mh_screen(x: np.ndarray, codes: np.ndarray, anchors: np.ndarray | None, names: tuple[str, ...],
               reference: Any, focal: Any, alpha: float, anchor_names: tuple[str, ...] | None) -> "MHResult":
    from ._mh import (ets_class, ets_class_polytomous, mantel_haenszel, mantel_polytomous, matching_scores)

    xs = _shifted(x)
    J = xs.shape[1]
    matching = np.arange(J) if anchors is None else np.asarray(anchors, dtype=np.int64)
    cols = {k: np.full(J, np.nan) for k in ("odds_ratio", "d_dif", "d_dif_se", "chi2", "p", "smd", "esd")}
    test = np.full(J, "", dtype=object)
    ets = np.full(J, "", dtype=object)
    n_used = np.zeros(J, dtype=np.int64)
    focal_mask = codes == 1
    for j in range(J):
        if matching[matching != j].size == 0:
            continue
        score, usable = matching_scores(xs, j, matching)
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
                    focal=focal, alpha=alpha, anchor=anchor_names)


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
        match = "all other items" if self.anchor is None else "anchor " + ", ".join(self.anchor)
        head = (f"MHResult (Mantel-Haenszel): reference {self.reference!r}, focal {self.focal!r}; matching on "
                f"{match}; alpha {self.alpha:g}")
        cols = {"item": list(self.item_names)}
        cols.update({k: list(v) if v.dtype.kind in "OUb" else v for k, v in self.columns().items()})
        return head + "\n" + format_columns(cols, digits=3)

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
        s = self.sibtest
        match = "all other items" if s.anchor is None else "anchor " + ", ".join(s.anchor)
        head = (f"DIFComparison (SIBTEST and Mantel-Haenszel): reference {s.reference!r} (n={s.n_reference}), "
                f"focal {s.focal!r} (n={s.n_focal}); matching on {match}")
        cols = {"item": list(self.item_names)}
        cols.update({k: list(v) if v.dtype.kind in "OUb" else v for k, v in self.columns().items()})
        return head + "\n" + format_columns(cols, digits=3)

    __str__ = __repr__
