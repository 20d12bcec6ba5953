"""Numerically stable logistic pieces and start-value helpers shared by the item families."""

from __future__ import annotations

from collections.abc import Mapping

import numpy as np

from ..errors import ParameterError
from ._base import Family


class MissingValueError(ParameterError, KeyError):
    """A required IRT value (a column such as "a" or "b1") is not given; also a KeyError, as lookups raise."""

    def __str__(self) -> str:
        return str(self.args[0]) if self.args else ""

__all__ = [
    "log_sigmoid",
    "sigmoid",
    "slope_start",
    "marginal_scale",
    "clean_proportions",
    "irt_column",
    "irt_length",
    "as_params",
    "LOGISTIC_SCALE",
]

# The logistic curve sigma(1.702 x) stays within 0.01 of the normal ogive Phi(x).
LOGISTIC_SCALE = 1.702


def log_sigmoid(x: np.ndarray) -> np.ndarray:
    """log sigma(x) = -log(1 + exp(-x)), finite for every finite x (about x for x << 0)."""
    return -np.logaddexp(0.0, -x)


def sigmoid(x: np.ndarray) -> np.ndarray:
    """sigma(x) = 1 / (1 + exp(-x)) without overflow; sigma(-x) gives 1 - sigma(x) to full relative accuracy."""
    return np.exp(log_sigmoid(x))


def slope_start(item_rest: np.ndarray) -> np.ndarray:
    """Start slopes from item-rest correlations r: 1.7 r / sqrt(1 - r^2) clipped to [0.3, 3], and 1 when r <= 0.05 or r is missing.

    1.7 r / sqrt(1 - r^2) is the logistic slope of a normal-ogive item whose
    biserial correlation with the ability is r; the item-rest correlation is a
    conservative stand-in for it.
    """
    r = np.asarray(item_rest, dtype=np.float64).reshape(-1)
    good = np.isfinite(r) & (r > 0.05)
    rc = np.clip(np.where(good, r, 0.5), 0.0, 0.99)
    a = np.clip(1.7 * rc / np.sqrt(1.0 - rc * rc), 0.3, 3.0)
    return np.where(good, a, 1.0)


def marginal_scale(a: np.ndarray) -> np.ndarray:
    """Factor by which logits of marginal proportions understate the intercepts of items with slopes ``a``.

    Averaging sigma(a theta + d) over theta ~ N(0, 1) gives about
    sigma(d / sqrt(1 + (a / 1.702)^2)) (the probit approximation), so an
    intercept is the marginal logit times sqrt(1 + (a / 1.702)^2).
    """
    return np.sqrt(1.0 + (np.asarray(a, dtype=np.float64) / LOGISTIC_SCALE) ** 2)


def clean_proportions(proportions: np.ndarray, n_cat: int, floor: float = 0.005) -> np.ndarray:
    """Category proportions (n, K) kept at least ``floor`` each and renormalised, so every logit is finite.

    Rows that are missing or sum to zero become uniform.
    """
    p = np.asarray(proportions, dtype=np.float64)
    if p.ndim != 2 or p.shape[1] != n_cat:
        raise ParameterError(f"proportions must have shape (n, {n_cat}), got {p.shape}")
    p = np.where(np.isfinite(p), np.maximum(p, 0.0), 0.0)
    total = p.sum(axis=1, keepdims=True)
    p = np.where(total > 0.0, p / np.where(total > 0.0, total, 1.0), 1.0 / n_cat)
    p = np.maximum(p, floor)
    return p / p.sum(axis=1, keepdims=True)


def irt_column(values: Mapping[str, np.ndarray], name: str, n: int | None = None,
               default: float | None = None) -> np.ndarray:
    """IRT-form values called ``name`` as float64 (n,); ``default`` when absent (KeyError if no default)."""
    if name in values:
        col = np.asarray(values[name], dtype=np.float64).reshape(-1)
        if n is not None and col.shape[0] != n:
            if col.shape[0] == 1:
                return np.full(n, col[0])
            raise ParameterError(f"IRT value {name!r} has {col.shape[0]} entries, expected {n}")
        return col
    if default is None:
        raise MissingValueError(f"IRT value {name!r} is required")
    if n is None:
        raise MissingValueError(f"IRT value {name!r} is missing and the number of items is unknown")
    return np.full(n, float(default))


def irt_length(values: Mapping[str, np.ndarray], names: tuple[str, ...]) -> int:
    """The number of items of IRT-form values: the length of the first of ``names`` present."""
    for name in names:
        if name in values:
            return int(np.asarray(values[name]).reshape(-1).shape[0])
    raise MissingValueError(f"none of the IRT values {names} is given")


def as_params(family: Family, params: np.ndarray, n_cat: int) -> np.ndarray:
    """``params`` as float64 (n, p) for items of ``family`` with ``n_cat`` categories; ValueError otherwise."""
    if not family.min_categories <= n_cat <= family.max_categories:
        raise ParameterError(f"the {family.name} family takes {family.min_categories} to "
                         f"{family.max_categories} categories, not {n_cat}")
    arr = np.asarray(params, dtype=np.float64)
    p = family.n_params(n_cat)
    if arr.ndim != 2 or arr.shape[1] != p:
        raise ParameterError(f"{family.name} params must have shape (n, {p}), got {arr.shape}")
    return arr
