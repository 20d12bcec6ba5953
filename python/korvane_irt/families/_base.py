"""What every item family provides, and the registry that finds one by name.

An item family bundles what is specific to one kind of item: the probability
of each response category at each ability, its derivatives with respect to
the item's parameters and to the ability, start values, the log prior that
penalises its parameters (if any), and the conversion between the
slope-intercept parameters the fitter works in and the traditional IRT form
(a, b_1..b_{K-1}, c) that users read.  The fitter, scoring, information,
simulation and the saved bank take any family, so a mixed-format test is a
list of families.

Array conventions (n = items of this family with K categories each, Q =
abilities, p = parameters per item):

* ``params``: float64 (n, p), the slope-intercept parameters, in the order of
  :meth:`Family.param_names`.
* ``theta``: float64 (Q,).
* category tables: float64 (n, K, Q); category 0 is the lowest code.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import ClassVar

import numpy as np

from .._checks import MAX_CATEGORIES

__all__ = ["Family", "IRTForm", "register", "get_family", "family_names", "FAMILIES"]


@dataclass(frozen=True)
class IRTForm:
    """Traditional IRT parameters of n items with K categories.

    Attributes
    ----------
    names : tuple of str
        Parameter names, e.g. ("a", "b1", "b2") or ("a", "b", "c").
    values : numpy.ndarray
        float64 (n, len(names)).
    jacobian : numpy.ndarray
        float64 (n, len(names), p): derivative of each IRT-form value with
        respect to each slope-intercept parameter (for the delta method).
    """

    names: tuple[str, ...]
    values: np.ndarray
    jacobian: np.ndarray


class Family:
    """Base class of the item families; see the module docstring for shapes.

    Class attributes
    ----------------
    name : str
        Registry key ("2pl", "graded", ...).
    aliases : tuple of str
        Other accepted spellings ("grm", ...).
    min_categories, max_categories : int
        Allowed number of categories K (2 and 2 for dichotomous families).
    slope_index : int or None
        Position of the single slope parameter in ``params`` that
        ``equal_slopes=True`` may share across items, or None.
    """

    name: ClassVar[str] = ""
    aliases: ClassVar[tuple[str, ...]] = ()
    min_categories: ClassVar[int] = 2
    max_categories: ClassVar[int] = MAX_CATEGORIES
    slope_index: ClassVar[int | None] = 0

    # ---------------------------------------------------------------- layout
    def param_names(self, n_cat: int) -> tuple[str, ...]:
        """Names of the slope-intercept parameters of an item with ``n_cat`` categories."""
        raise NotImplementedError

    def n_params(self, n_cat: int) -> int:
        return len(self.param_names(n_cat))

    def closed_form(self, params: np.ndarray, n_cat: int) -> tuple[int, np.ndarray]:
        """The items as one of the closed forms of the adaptive-test kernels.

        Returns ``(kind, coefficients)`` with coefficients float64 (n, m):
        kind 0, logistic (a, d, c, u) with P(1) = c + (u - c) sigma(a theta + d);
        kind 1, graded (a, d_1..d_{K-1}) with cumulative curves
        sigma(a theta + d_k); kind 2, softmax (alpha_0..alpha_{K-1},
        gamma_0..gamma_{K-1}) with P_k proportional to exp(alpha_k theta + gamma_k).
        A family without one cannot run in adaptive tests.
        """
        raise NotImplementedError(f"the {self.name} family has no closed form for adaptive tests")

    def shared(self, n_cat: int) -> tuple[int, ...]:
        """Positions of parameters that all items of this family with ``n_cat`` categories share.

        The fitter estimates one value for each such position across those
        items (the common slope of the 1PL and PCM, the common slope and
        category thresholds of the rating scale model).
        """
        return ()

    def fixed(self, n_cat: int) -> dict[int, float]:
        """Positions held at a constant value (not estimated), e.g. a threshold pinned for identification."""
        return {}

    # ------------------------------------------------------- probabilities
    def log_prob(self, params: np.ndarray, n_cat: int, theta: np.ndarray) -> np.ndarray:
        """log P(category k | theta), float64 (n, K, Q), finite wherever the parameters are valid."""
        raise NotImplementedError

    def param_derivatives(self, params: np.ndarray, n_cat: int,
                          theta: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        """log P and its first and second derivatives with respect to the item's parameters.

        Returns
        -------
        logp : (n, K, Q)
        d1 : (n, K, Q, p)
        d2 : (n, K, Q, p, p), symmetric in the last two axes
        """
        raise NotImplementedError

    def theta_derivatives(self, params: np.ndarray, n_cat: int,
                          theta: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        """P, dP/dtheta and d2P/dtheta2, each (n, K, T)."""
        raise NotImplementedError

    def valid(self, params: np.ndarray, n_cat: int) -> np.ndarray:
        """bool (n,): parameters inside the family's domain (finite; graded intercepts decreasing)."""
        return np.all(np.isfinite(params), axis=1)

    def log_prior(self, params: np.ndarray, n_cat: int) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        """Log prior density of the parameters (a penalty), its gradient and Hessian: (n,), (n, p), (n, p, p)."""
        n, p = params.shape
        return np.zeros(n), np.zeros((n, p)), np.zeros((n, p, p))

    # -------------------------------------------------------------- starts
    def start(self, n_cat: int, proportions: np.ndarray, item_rest: np.ndarray) -> np.ndarray:
        """Start values (n, p) from the observed category proportions (n, K) and item-rest correlations (n,)."""
        raise NotImplementedError

    # ---------------------------------------------------------- IRT form
    def to_irt(self, params: np.ndarray, n_cat: int) -> IRTForm:
        """The traditional IRT form of the parameters, with its Jacobian."""
        raise NotImplementedError

    def from_irt(self, values: dict[str, np.ndarray], n_cat: int) -> np.ndarray:
        """Slope-intercept parameters (n, p) from IRT-form values keyed as in :meth:`to_irt` names."""
        raise NotImplementedError


FAMILIES: dict[str, Family] = {}
_ALIASES: dict[str, str] = {}


def register(cls: type[Family]) -> type[Family]:
    """Class decorator: add a family to the registry under its name and aliases."""
    inst = cls()
    FAMILIES[cls.name] = inst
    for key in (cls.name, *cls.aliases):
        _ALIASES[key.lower()] = cls.name
    return cls


def get_family(name: str) -> Family:
    """The registered family called ``name`` (or one of its aliases), case-insensitive; KeyError otherwise."""
    return FAMILIES[_ALIASES[str(name).lower()]]


def family_names() -> tuple[str, ...]:
    """Registered family names, in registration order."""
    return tuple(FAMILIES)
