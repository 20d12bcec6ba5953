"""Differential item functioning (DIF) by SIBTEST.

Every item is studied in turn: persons are matched on their score over the
anchor items (by default all other items), and within each score level the
mean response of the reference group minus that of the focal group is
averaged with weights 2 n_R n_F / (n_R + n_F).  A positive beta means the
item is easier for the reference group than for focal persons of the same
matching score.  The screen runs in the kernel ``sibtest_all_items``.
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

__all__ = ["DIFResult", "dif"]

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
                raise ParameterError(f"anchor item index {j} is out of range for {len(names)} items")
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
        Persons in each group (after leaving out incomplete rows).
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
) -> DIFResult:
    """Screen every item for differential item functioning with SIBTEST.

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
        Missing-response codes.  SIBTEST needs complete rows: persons with a
        missing response are left out (with a warning).
    item_names : sequence of str, optional
        Names for the items (default from the DataFrame columns, or item1 ...).

    Returns
    -------
    DIFResult
        Per item: beta, se, z, p, flag and size (``.table``).

    Raises
    ------
    ParameterError
        When ``groups`` does not give exactly two groups (and ``reference`` /
        ``focal`` do not choose two), has the wrong length, or ``anchor``
        names unknown items.
    ResponseError
        When a group has no complete response row.

    Examples
    --------
    >>> result = dif(data, sex, reference="male")
    >>> result.table  # doctest: +SKIP
    """
    resp = as_responses(responses, missing=missing, model=None, item_names=item_names, check=False)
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
    incomplete = (x < 0).any(axis=1)
    if incomplete.any():
        warnings.warn(
            f"{int(incomplete.sum())} person(s) with missing responses are left out of the SIBTEST "
            "screen, which needs complete rows",
            DataWarning,
            stacklevel=2,
        )
        keep = ~incomplete
        x = np.ascontiguousarray(x[keep])
        codes = np.ascontiguousarray(codes[keep])
    n_ref, n_foc = int((codes == 0).sum()), int((codes == 1).sum())
    for label, count in ((reference, n_ref), (focal, n_foc)):
        if count == 0:
            raise ResponseError(f"the group {label!r} has no person with a complete response row")
    beta, z, p = kernel_call(korvane.sibtest_all_items, x, codes, anchors)
    with np.errstate(invalid="ignore", divide="ignore"):
        se = beta / z
    for j in np.flatnonzero(~(np.isfinite(se) & np.isfinite(z) & (z != 0.0))):
        se[j] = _direct_se(x, codes, anchors, int(j)) if np.isfinite(beta[j]) else np.nan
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
        anchor=None if anchors is None else tuple(names[j] for j in anchors),
    )
