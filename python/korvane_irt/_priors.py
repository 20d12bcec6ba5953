"""Priors on the slopes and intercepts of a fit (``priors=``): a penalised, maximum a posteriori fit.

A prior is a density on one kind of item parameter, given as
``(kind, location, scale)``:

* ``"slope"``: ``("lognormal", mu, sigma)`` (log a ~ N(mu, sigma^2), so a > 0)
  or ``("normal", mean, sd)`` (allows negative, reverse-keyed slopes); it
  applies to the slope of every family that has one (``slope_index``:
  a of the 1PL/2PL/3PL, graded, GPCM, PCM, rating scale and nominal items).
* ``"intercept"``: ``("normal", mean, sd)`` on the intercepts of the
  slope-intercept form: d of the 1PL/2PL/3PL (not the asymptote's logit),
  d_1..d_{K-1} of the graded and nominal items, c_1..c_{K-1} of the
  GPCM/PCM, and the location and thresholds (loc, tau_k) of the rating
  scale items.

``priors="weak"`` is ``{"slope": ("lognormal", 0.0, 0.5), "intercept":
("normal", 0.0, 2.0)}``: slopes mostly between 0.37 and 2.7 (95 %), the
median 1, and intercepts mostly within ±4 (the logit of 0.018 and 0.982),
which leaves ordinary items almost where maximum likelihood puts them but
keeps every estimate finite.

A parameter shared by several items (the common slope of the 1PL or PCM)
gets its prior once.  The fit maximises the log-likelihood plus the sum of
the log prior densities, in the M-step, in the objective the EM monitors and
in the observed information (so the SEs are those of the penalised fit).
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any, Mapping

import numpy as np

from .errors import ParameterError

__all__ = ["WEAK", "Priors", "PositionPrior", "resolve_priors", "check_prior_options", "intercept_columns", "position_prior"]

WEAK: dict[str, tuple[str, float, float]] = {"slope": ("lognormal", 0.0, 0.5), "intercept": ("normal", 0.0, 2.0)}

_KINDS = {"slope": ("lognormal", "normal"), "intercept": ("normal",)}
_CODE = {"normal": 1, "lognormal": 2}
_HALF_LOG_2PI = 0.5 * math.log(2.0 * math.pi)
# Practical limits of a prior: a location within +-100 (a lognormal slope
# prior's mu of 100 already puts the median slope at e^100) and a scale from
# 0.001 to 1000.  Narrower priors fix the parameter rather than inform it,
# wider ones do nothing, and either end makes the penalty and its
# derivatives overflow.
MAX_PRIOR_LOCATION = 100.0
PRIOR_SCALE_RANGE = (1e-3, 1e3)


@dataclass(frozen=True)
class Priors:
    """The resolved ``priors=``: (kind, location, scale) per kind of parameter, or None."""

    slope: tuple[str, float, float] | None
    intercept: tuple[str, float, float] | None

    def describe(self) -> str:
        parts = [f"{what} {prior[0]}({prior[1]:g}, {prior[2]:g})" for what, prior in
                 (("slope", self.slope), ("intercept", self.intercept)) if prior is not None]
        return ", ".join(parts) if parts else "none"


def resolve_priors(priors: Any) -> Priors | None:
    """None, "weak" or a dict {"slope": (kind, loc, scale), "intercept": ("normal", mean, sd)}; ParameterError otherwise."""
    if priors is None:
        return None
    if isinstance(priors, str):
        if priors.lower() != "weak":
            raise ParameterError(f"priors must be 'weak', a dict or None, not {priors!r}")
        priors = WEAK
    if not isinstance(priors, Mapping):
        raise ParameterError(f"priors must be 'weak', a dict or None, not {type(priors).__name__}")
    unknown = [str(k) for k in priors if k not in _KINDS]
    if unknown:
        raise ParameterError(f"priors has the keys {', '.join(unknown)}; use 'slope' and 'intercept'")
    out: dict[str, tuple[str, float, float] | None] = {"slope": None, "intercept": None}
    for what, prior in priors.items():
        if prior is None:
            continue
        ok = isinstance(prior, (tuple, list)) and len(prior) == 3 and str(prior[0]).lower() in _KINDS[what]
        if ok:
            ok = all(isinstance(v, (int, float, np.integer, np.floating)) and not isinstance(v, (bool, np.bool_))
                     for v in prior[1:])
        if ok:
            loc, scale = float(prior[1]), float(prior[2])
            ok = (math.isfinite(loc) and abs(loc) <= MAX_PRIOR_LOCATION
                  and PRIOR_SCALE_RANGE[0] <= scale <= PRIOR_SCALE_RANGE[1])
        if not ok:
            kinds = " or ".join(repr(k) for k in _KINDS[what])
            raise ParameterError(f"priors[{what!r}] must be ({kinds}, location, scale) with a finite location "
                                 f"within ±{MAX_PRIOR_LOCATION:g} and a positive scale from {PRIOR_SCALE_RANGE[0]:g} to "
                                 f"{PRIOR_SCALE_RANGE[1]:g}, not {prior!r}")
        out[what] = (str(prior[0]).lower(), loc, scale)
    if out["slope"] is None and out["intercept"] is None:
        return None
    return Priors(out["slope"], out["intercept"])


def check_prior_options(kind: str, guessing_prior: Any, start: Any) -> None:
    """Options of the by-name dichotomous fit that a fit with priors (through the family engine) cannot honour."""
    if start is not None:
        raise ParameterError("start is not used by a fit with priors=; leave it out")
    if kind == "3pl" and tuple(float(v) for v in guessing_prior) != (5.0, 17.0):
        raise ParameterError("a 3PL fit with priors= keeps the Beta(5, 17) prior on c; leave guessing_prior out")


def intercept_columns(names: tuple[str, ...]) -> tuple[int, ...]:
    """Positions of the intercept-like parameters among a family's slope-intercept parameter names."""
    def is_intercept(n: str) -> bool:
        return (n in ("d", "loc") or n.startswith("tau")
                or (n[:1] in ("d", "c") and n[1:].isdigit()))
    return tuple(i for i, n in enumerate(names) if is_intercept(n))


def log_density(x: np.ndarray, code: np.ndarray, loc: np.ndarray,
                scale: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Elementwise log density, its first and second derivatives (code 0: no prior, 1 normal, 2 lognormal)."""
    x = np.asarray(x, dtype=np.float64)
    val = np.zeros_like(x)
    d1 = np.zeros_like(x)
    d2 = np.zeros_like(x)
    s2 = scale * scale
    nrm = code == 1
    if nrm.any():
        z = (x - loc) / scale
        val = np.where(nrm, -0.5 * z * z - np.log(scale) - _HALF_LOG_2PI, val)
        d1 = np.where(nrm, -(x - loc) / s2, d1)
        d2 = np.where(nrm, -1.0 / s2, d2)
    lgn = code == 2
    if lgn.any():
        pos = x > 0.0
        with np.errstate(divide="ignore", invalid="ignore"):
            lx = np.log(np.where(pos, x, 1.0))
            u = (lx - loc) / s2
            inv = 1.0 / np.where(pos, x, 1.0)
            v = -lx - np.log(scale) - _HALF_LOG_2PI - 0.5 * (lx - loc) ** 2 / s2
            g = -inv * (1.0 + u)
            h = inv * inv * (1.0 + u - 1.0 / s2)
        val = np.where(lgn, np.where(pos, v, -np.inf), val)
        d1 = np.where(lgn & pos, g, d1)
        d2 = np.where(lgn & pos, h, d2)
    return val, d1, d2


@dataclass(frozen=True, eq=False)
class PositionPrior:
    """The prior of every free parameter: code (0 none, 1 normal, 2 lognormal), location and scale, each (P,)."""

    code: np.ndarray
    loc: np.ndarray
    scale: np.ndarray

    def free_terms(self, free: np.ndarray) -> tuple[float, np.ndarray, np.ndarray]:
        """Log prior of the free vector, its gradient and the diagonal of its Hessian."""
        v, g, h = log_density(free, self.code, self.loc, self.scale)
        return float(np.sum(v)), g, h

    def item_terms(self, idx: np.ndarray, x: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        """Per item (rows of ``x``, positions ``idx``, -1 not free) the log prior, gradient and Hessian diagonal.

        Only for banks in which no item shares a free parameter (each prior counted once).
        """
        safe = np.maximum(idx, 0)
        code = np.where(idx >= 0, self.code[safe], 0)
        v, g, h = log_density(x, code, self.loc[safe], self.scale[safe])
        return v.sum(axis=1), g, h


def position_prior(priors: Priors, groups: Any, index: tuple[np.ndarray, ...], n_free: int) -> PositionPrior:
    """Map the slope and intercept priors onto the free positions of a bank's groups."""
    code = np.zeros(n_free, dtype=np.int64)
    loc = np.zeros(n_free)
    scale = np.ones(n_free)
    for g, idx in zip(groups, index):
        names = g.family.param_names(g.n_cat)
        targets: list[tuple[int, tuple[str, float, float] | None]] = []
        if g.family.slope_index is not None:
            targets.append((g.family.slope_index, priors.slope))
        targets.extend((col, priors.intercept) for col in intercept_columns(names))
        for col, prior in targets:
            if prior is None:
                continue
            pos = idx[:, col]
            pos = pos[pos >= 0]
            code[pos] = _CODE[prior[0]]
            loc[pos] = prior[1]
            scale[pos] = prior[2]
    return PositionPrior(code, loc, scale)
