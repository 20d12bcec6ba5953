"""Estimates that ran away: the rules that flag them, by item, after every fit.

Marginal maximum likelihood has no finite maximum for some data (a handful
of persons, Guttman patterns, an item nearly everybody answers right, a
test of two items): an item's slope or location then drifts until the EM
stops on its tolerance, and the result looks like any other fit.  These
rules look at the estimates and their information and name the items:

* ``"slope"``: a slope a with |a| > SLOPE_LIMIT;
* ``"threshold"``: a location or threshold b with |b| > LOCATION_LIMIT, or
  an intercept with |d| > INTERCEPT_LIMIT (no finite maximum);
* ``"information"``: the observed information matrix is not positive
  definite, and the item's parameters load on its null directions;
* ``"se"``: a standard error of a slope, location or intercept above
  SE_LIMIT or not finite while the information is positive definite.

A flagged fit is not converged: its stopping rules may have been met, but
its estimates are not finite and identified.
"""

from __future__ import annotations

import warnings
from dataclasses import dataclass
from typing import TYPE_CHECKING, Sequence

import numpy as np

from .errors import DataWarning

if TYPE_CHECKING:
    from ._bank import ItemBank
    from ._engine import ParameterMap

__all__ = ["SLOPE_LIMIT", "LOCATION_LIMIT", "INTERCEPT_LIMIT", "SE_LIMIT", "EIGEN_TOLERANCE", "Findings",
           "ItemValues", "null_items", "check_estimates", "emit", "bank_findings"]

# On the N(0, 1) ability scale a logistic slope of 10 moves the probability
# from 0.12 to 0.88 within 0.4 standard deviations of ability; estimated
# slopes of real items stay below 4 or 5, so beyond 10 the data no longer
# bound the slope (an item that separates the persons perfectly).
SLOPE_LIMIT = 10.0
# A location 20 standard deviations from the mean ability is further out
# than any sample reaches (1 person in 10^88); such an estimate is the drift
# of a likelihood without a finite maximum, not a place on the scale.
LOCATION_LIMIT = 20.0
# An intercept of 30 puts P = 1 - 1e-13 at the mean ability (or its
# complement): the logistic is saturated for every person of any sample.
INTERCEPT_LIMIT = 30.0
# A standard error of 10 on the ability scale (for a location) or on the
# slope says the data do not determine the parameter at all.
SE_LIMIT = 10.0
# Eigenvalues of the information below this fraction of the largest (and
# of 1) count as zero: the directions the data do not identify.
EIGEN_TOLERANCE = 1e-10
# An item's parameter is part of a null direction when its weight in the
# unit eigenvector is at least this large.
_LOADING = 0.1

RULES = ("slope", "threshold", "information", "se")


@dataclass(frozen=True)
class ItemValues:
    """What the rules look at for one item; empty arrays where a family has no such parameter."""

    slope: float  # NaN when the family has no slope
    locations: np.ndarray  # IRT-form b or b_k
    intercepts: np.ndarray  # slope-intercept intercepts or thresholds
    ses: np.ndarray  # SEs of the slope, locations and intercepts (NaN where not computed)


@dataclass(frozen=True)
class Findings:
    """Per item the rules that fired ("" when none, else "slope,se", ...), the sentences and the SE note."""

    flags: tuple[str, ...]
    warnings: tuple[str, ...]
    se_note: str | None
    se_items: tuple[int, ...]  # items whose SEs are set to NaN by the "se" rule

    @property
    def clean(self) -> bool:
        return not any(self.flags)


def null_items(info: np.ndarray, owners: Sequence[Sequence[int]]) -> tuple[str | None, list[int]]:
    """Whether the information is positive definite, and the items its null directions involve.

    ``owners[k]`` lists the items that use row k of ``info`` (several for a
    shared parameter).  Returns (None, []) for a positive definite matrix,
    else a reason and the items.
    """
    if info.size == 0:
        return None, []
    if not np.all(np.isfinite(info)):
        bad = np.flatnonzero(~np.all(np.isfinite(info), axis=1))
        return "the information matrix has non-finite entries", sorted({j for k in bad for j in owners[int(k)]})
    w, V = np.linalg.eigh(0.5 * (info + info.T))
    limit = EIGEN_TOLERANCE * max(abs(float(w[-1])), 1.0)
    null = np.flatnonzero(w <= limit)
    if null.size == 0:
        return None, []
    rows = np.flatnonzero(np.any(np.abs(V[:, null]) >= _LOADING, axis=1))
    items = sorted({j for k in rows for j in owners[int(k)]})
    return (f"the observed information matrix is not positive definite (smallest eigenvalue {w[0]:.3g}); "
            "the model is not identified by these data"), items


def _list(names: Sequence[str], limit: int = 8) -> str:
    shown = ", ".join(names[:limit])
    return shown + (f" and {len(names) - limit} more" if len(names) > limit else "")


def _fmt(v: float) -> str:
    return f"{v:.4g}"


def check_estimates(names: Sequence[str], values: Sequence[ItemValues], *, info_reason: str | None = None,
                    info_items: Sequence[int] = (), with_se: bool = False, priors: bool = False) -> Findings:
    """Apply the rules to every item; ``info_reason`` (None: positive definite) with the items it involves."""
    n = len(names)
    fired: list[list[str]] = [[] for _ in range(n)]
    slope_txt: list[str] = []
    loc_txt: list[str] = []
    se_txt: list[str] = []
    se_items: list[int] = []
    for j, v in enumerate(values):
        if not np.isnan(v.slope) and abs(v.slope) > SLOPE_LIMIT:
            fired[j].append("slope")
            slope_txt.append(f"{names[j]} (a = {_fmt(v.slope)})")
        locs = v.locations[np.abs(v.locations) > LOCATION_LIMIT] if v.locations.size else v.locations
        ints = v.intercepts[np.abs(v.intercepts) > INTERCEPT_LIMIT] if v.intercepts.size else v.intercepts
        if locs.size or ints.size or not (np.all(np.isfinite(v.locations)) and np.all(np.isfinite(v.intercepts))):
            fired[j].append("threshold")
            worst = locs[np.argmax(np.abs(locs))] if locs.size else (ints[np.argmax(np.abs(ints))] if ints.size
                                                                      else np.nan)
            loc_txt.append(f"{names[j]} ({'b' if locs.size else 'intercept'} = {_fmt(float(worst))})")
        if with_se and info_reason is None and v.ses.size:
            bad = ~np.isfinite(v.ses) | (v.ses > SE_LIMIT)
            if bad.any():
                fired[j].append("se")
                se_items.append(j)
                big = v.ses[np.isfinite(v.ses)]
                se_txt.append(f"{names[j]} (largest SE {_fmt(float(big.max())) if big.size else 'not finite'})")
    sentences: list[str] = []
    if slope_txt:
        sentences.append(
            f"Slopes beyond ±{SLOPE_LIMIT:g} (rule 'slope'), which the data do not bound: {_list(slope_txt)}; "
            "such an item separates the persons almost perfectly.")
    if loc_txt:
        sentences.append(
            f"Locations or thresholds beyond ±{LOCATION_LIMIT:g} or intercepts beyond ±{INTERCEPT_LIMIT:g} "
            f"(rule 'threshold'), which have no finite maximum: {_list(loc_txt)}.")
    note = None
    if with_se and info_reason is not None:
        for j in info_items:
            fired[j].append("information")
        involved = [names[j] for j in info_items]
        sentences.append(
            f"{info_reason[0].upper()}{info_reason[1:]} (rule 'information')"
            + (f"; the items involved are {_list(involved)}" if involved else "")
            + ", so no standard error can be estimated and all are NaN.")
        note = info_reason
    elif se_txt:
        sentences.append(
            f"Standard errors above {SE_LIMIT:g} or not finite (rule 'se'), set to NaN: {_list(se_txt)}; "
            "the data do not determine these parameters.")
        note = f"standard errors above {SE_LIMIT:g} or not finite for {_list([names[j] for j in se_items])}"
    if sentences:
        sentences.append("Stronger priors, a simpler model or more persons are needed for finite estimates."
                         if priors else "Fit with priors='weak' (or your own priors=) for finite estimates, "
                         "or simplify the model or the data.")
    flags = tuple(",".join(dict.fromkeys(f)) for f in fired)
    return Findings(flags, tuple(sentences), note, tuple(se_items))


def emit(findings: Findings, stacklevel: int) -> None:
    """One DataWarning with every sentence, when some rule fired."""
    if findings.warnings:
        warnings.warn("estimates that cannot be trusted: " + " ".join(findings.warnings), DataWarning,
                      stacklevel=stacklevel + 1)


def _is_location(name: str) -> bool:
    return name == "b" or (name.startswith("b") and name[1:].isdigit())


def bank_findings(bank: "ItemBank", pmap: "ParameterMap", se_params: tuple[np.ndarray, ...] | None,
                  se_irt: tuple[np.ndarray, ...] | None, info: np.ndarray | None, priors: bool) -> Findings:
    """The rules on a fitted bank: IRT-form slopes and locations, slope-intercept intercepts, their SEs."""
    from ._itemtable import irt_rows
    from ._priors import intercept_columns
    from .families import get_family

    index, _ = pmap.item_index(bank)
    values: list[ItemValues] = []
    for j, (names, vals) in enumerate(irt_rows(bank)):
        cols = [c for c in intercept_columns(get_family(bank.families[j]).param_names(bank.n_categories[j]))]
        locs = [i for i, n in enumerate(names) if _is_location(n)]
        slope = float(vals[names.index("a")]) if "a" in names else float("nan")
        ses = np.empty(0)
        if se_irt is not None and se_params is not None:
            # a parameter held fixed (the rating scale's tau_1) has no SE to judge
            judged = [i for i, n in enumerate(names) if n == "a" or _is_location(n)]
            free_cols = [c for c in cols if index[j, c] >= 0]
            ses = np.concatenate([se_irt[j][judged], se_params[j][free_cols]])
        values.append(ItemValues(slope, vals[locs], bank.params[j][cols], ses))
    reason: str | None = None
    items: list[int] = []
    if info is not None:
        owners: list[list[int]] = [[] for _ in range(pmap.n_free)]
        for j in range(bank.n_items):
            for k in index[j]:
                if k >= 0:
                    owners[int(k)].append(j)
        reason, items = null_items(info, owners)
    return check_estimates(bank.item_names, values, info_reason=reason, info_items=items, with_se=info is not None,
                           priors=priors)
