"""The fitted (or given) item response model and person scores."""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import Any, Sequence

import numpy as np
from numpy.typing import ArrayLike

import korvane

from ._intake import Responses, as_parameter, as_responses
from ._quadrature import DEFAULT_LIMIT, DEFAULT_NODES, kernel_weights, normal_grid
from ._tables import make_table
from .errors import ParameterError, ResponseError, kernel_call

__all__ = ["IRTModel", "Scores"]

_METHODS = ("eap", "map", "wle", "eapsum")


@dataclass(frozen=True)
class Scores:
    """Ability estimates of a set of persons.

    Attributes
    ----------
    theta : numpy.ndarray
        float64 (n_persons,), the estimates on the N(0, 1) scale of the model.
    se : numpy.ndarray
        float64 (n_persons,), their standard errors (posterior standard
        deviations for EAP and EAPsum).
    method : str
        "eap", "map", "wle" or "eapsum".
    person_ids : numpy.ndarray or None
        Row labels carried over from the input.
    """

    theta: np.ndarray
    se: np.ndarray
    method: str
    person_ids: np.ndarray | None = None

    @property
    def table(self) -> Any:
        """Table with columns ``theta`` and ``se`` (DataFrame when pandas is installed)."""
        index = None if self.person_ids is None else [str(p) for p in self.person_ids]
        return make_table({"theta": self.theta, "se": self.se}, index=index, index_name="person")

    def __len__(self) -> int:
        return int(self.theta.shape[0])


def _log_sigmoid(z: np.ndarray) -> np.ndarray:
    return -np.logaddexp(0.0, -z)


@dataclass(frozen=True)
class IRTModel:
    """A unidimensional dichotomous IRT model, z = a (theta - b), ability N(0, 1).

    Built by :func:`korvane_irt.fit` (with standard errors and fit
    information) or from known parameters with :meth:`from_parameters`.

    Attributes
    ----------
    kind : str
        "1pl", "2pl" or "3pl".
    discrimination, difficulty, guessing : numpy.ndarray
        Item slopes a, locations b and lower asymptotes c (zeros unless 3PL).
    item_names : tuple of str
        Item names.
    se_discrimination, se_difficulty, se_guessing : numpy.ndarray or None
        Standard errors from the observed information of the marginal likelihood.
    loglik, aic, bic : float or None
        Marginal log-likelihood at the estimates and the information criteria.
    n_iter : int or None
        Number of E-steps.
    converged : bool or None
        Whether the EM met its stopping rules.
    n_persons : int or None
        Number of persons in the fit.
    covariance : numpy.ndarray or None
        Inverse observed information of the reported parameters, in the order
        of ``parameter_names`` (all a, then all b, then all c; for the 1PL the
        common a followed by the b).
    parameter_names : tuple of str or None
        Labels of the rows of ``covariance``.
    n_parameters : int or None
        Number of free parameters (used in AIC and BIC).
    n_quadpts : int
        Quadrature nodes used by default for scoring.
    guessing_prior : (float, float) or None
        Beta prior of the 3PL asymptotes in the fit.
    """

    kind: str
    discrimination: np.ndarray
    difficulty: np.ndarray
    guessing: np.ndarray
    item_names: tuple[str, ...]
    se_discrimination: np.ndarray | None = None
    se_difficulty: np.ndarray | None = None
    se_guessing: np.ndarray | None = None
    loglik: float | None = None
    aic: float | None = None
    bic: float | None = None
    n_iter: int | None = None
    converged: bool | None = None
    n_persons: int | None = None
    covariance: np.ndarray | None = None
    parameter_names: tuple[str, ...] | None = None
    n_parameters: int | None = None
    n_quadpts: int = DEFAULT_NODES
    guessing_prior: tuple[float, float] | None = None

    # ------------------------------------------------------------------ build

    @classmethod
    def from_parameters(
        cls,
        discrimination: ArrayLike,
        difficulty: ArrayLike,
        guessing: ArrayLike | None = None,
        item_names: Sequence[str] | None = None,
    ) -> "IRTModel":
        """Build a model from known item parameters.

        Parameters
        ----------
        discrimination : array-like
            Slopes a, one per item.
        difficulty : array-like
            Locations b, one per item (z = a (theta - b)).
        guessing : array-like, optional
            Lower asymptotes c in [0, 1); given means a 3PL model.
        item_names : sequence of str, optional
            Item names (default item1, item2, ...).

        Returns
        -------
        IRTModel
            A model without fit information ("2pl", or "3pl" with guessing).

        Raises
        ------
        ParameterError
            Lengths that differ, NaN or infinite values, c outside [0, 1).
        """
        b = as_parameter(difficulty, np.size(difficulty), "difficulty")
        k = b.shape[0]
        if k == 0:
            raise ParameterError("a model needs at least one item")
        a = as_parameter(discrimination, k, "discrimination")
        kind = "2pl"
        if guessing is None:
            c = np.zeros(k)
        else:
            c = as_parameter(guessing, k, "guessing")
            if np.any((c < 0) | (c >= 1)):
                raise ParameterError("guessing (lower asymptotes) must lie in [0, 1)")
            kind = "3pl"
        names = tuple(str(s) for s in item_names) if item_names is not None else tuple(f"item{j + 1}" for j in range(k))
        if len(names) != k:
            raise ParameterError(f"{len(names)} item names were given for {k} items")
        return cls(kind=kind, discrimination=a, difficulty=b, guessing=c, item_names=names)

    # ------------------------------------------------------------- properties

    @property
    def n_items(self) -> int:
        """Number of items."""
        return int(self.discrimination.shape[0])

    @property
    def _has_guessing(self) -> bool:
        return self.kind == "3pl" and bool(np.any(self.guessing != 0))

    @property
    def items(self) -> Any:
        """Table of the item estimates and, after a fit, their standard errors.

        Returns
        -------
        pandas.DataFrame or numpy.ndarray
            Columns ``a``, ``se_a``, ``b``, ``se_b`` (and ``c``, ``se_c`` for
            the 3PL), one row per item, indexed by item name.
        """
        def se(v: np.ndarray | None) -> np.ndarray:
            return np.full(self.n_items, np.nan) if v is None else v

        cols: dict[str, ArrayLike] = {
            "a": self.discrimination,
            "se_a": se(self.se_discrimination),
            "b": self.difficulty,
            "se_b": se(self.se_difficulty),
        }
        if self.kind == "3pl":
            cols["c"] = self.guessing
            cols["se_c"] = se(self.se_guessing)
        return make_table(cols, index=self.item_names, index_name="item")

    def summary(self) -> str:
        """Text summary: model, fit statistics and the item table.

        Returns
        -------
        str
            Several lines, ready to print.
        """
        lines = [f"{self.kind.upper()} model, {self.n_items} items, ability N(0, 1)"]
        if self.loglik is not None:
            lines.append(
                f"persons {self.n_persons}   log-likelihood {self.loglik:.3f}   AIC {self.aic:.2f}   "
                f"BIC {self.bic:.2f}   parameters {self.n_parameters}"
            )
            lines.append(f"E-steps {self.n_iter}   converged {self.converged}   quadrature nodes {self.n_quadpts}")
            if self.guessing_prior is not None:
                lines.append(f"prior on c: Beta{self.guessing_prior}")
        width = max(8, max(len(s) for s in self.item_names))
        head = f"{'item':<{width}} {'a':>9} {'se(a)':>8} {'b':>9} {'se(b)':>8}"
        if self.kind == "3pl":
            head += f" {'c':>7} {'se(c)':>7}"
        lines.append(head)

        def f(v: np.ndarray | None, j: int, w: int, prec: int) -> str:
            return f"{'':>{w}}" if v is None else f"{v[j]:>{w}.{prec}f}"

        for j, name in enumerate(self.item_names):
            row = (f"{name:<{width}} {self.discrimination[j]:>9.4f} {f(self.se_discrimination, j, 8, 4)} "
                   f"{self.difficulty[j]:>9.4f} {f(self.se_difficulty, j, 8, 4)}")
            if self.kind == "3pl":
                row += f" {self.guessing[j]:>7.4f} {f(self.se_guessing, j, 7, 4)}"
            lines.append(row)
        return "\n".join(lines)

    def __str__(self) -> str:
        return self.summary()

    # ----------------------------------------------------------------- curves

    def _theta(self, theta: ArrayLike) -> np.ndarray:
        t = np.asarray(theta, dtype=np.float64)
        if t.ndim > 1:
            raise ParameterError(f"theta must be a number or a 1-D array, not shape {t.shape}")
        t = np.ascontiguousarray(np.atleast_1d(t))
        if not np.all(np.isfinite(t)):
            raise ParameterError("theta must be finite numbers")
        return t

    def probability(self, theta: ArrayLike) -> np.ndarray:
        """Probability of a correct answer to every item.

        Parameters
        ----------
        theta : float or array-like
            Abilities.

        Returns
        -------
        numpy.ndarray
            float64 (n_theta, n_items).
        """
        t = self._theta(theta)
        if self._has_guessing:
            return kernel_call(korvane.compute_probabilities_batch_3pl, t, self.discrimination, self.difficulty, self.guessing)
        return kernel_call(korvane.compute_probabilities_batch, t, self.discrimination, self.difficulty)

    def information(self, theta: ArrayLike) -> np.ndarray:
        """Fisher information of every item.

        Parameters
        ----------
        theta : float or array-like
            Abilities.

        Returns
        -------
        numpy.ndarray
            float64 (n_theta, n_items): a^2 P (1 - P) for the 2PL,
            a^2 (P - c)^2 (1 - P) / ((1 - c)^2 P) for the 3PL.
        """
        P = self.probability(theta)
        a2 = self.discrimination ** 2
        if self._has_guessing:
            c = self.guessing
            return a2 * (P - c) ** 2 * (1.0 - P) / ((1.0 - c) ** 2 * P)
        return a2 * P * (1.0 - P)

    def test_information(self, theta: ArrayLike) -> np.ndarray:
        """Test information, the sum of the item information.

        Parameters
        ----------
        theta : float or array-like
            Abilities.

        Returns
        -------
        numpy.ndarray
            float64 (n_theta,).
        """
        return self.information(theta).sum(axis=1)

    def simulate(self, theta: ArrayLike, seed: int = 0) -> np.ndarray:
        """Simulate responses of persons with the given abilities.

        Parameters
        ----------
        theta : array-like
            One ability per person.
        seed : int, default 0
            Seed; the same seed gives the same matrix on any thread count.

        Returns
        -------
        numpy.ndarray
            int32 (n_persons, n_items) of 0/1 responses.
        """
        t = self._theta(theta)
        if isinstance(seed, bool) or not isinstance(seed, (int, np.integer)) or seed < 0:
            raise ParameterError(f"seed must be a non-negative integer, not {seed!r}")
        c = self.guessing if self._has_guessing else None
        return kernel_call(korvane.simulate_dichotomous, t, self.discrimination, self.difficulty, c, int(seed))

    # ---------------------------------------------------------------- scoring

    def score(
        self,
        responses: Any,
        method: str = "eap",
        *,
        missing: Any = None,
        n_quadpts: int | None = None,
        theta_range: tuple[float, float] = (-DEFAULT_LIMIT, DEFAULT_LIMIT),
        tol: float = 1e-8,
    ) -> Scores:
        """Estimate the ability of every person.

        Every method uses the model's N(0, 1) ability distribution (except WLE,
        which has no prior), whatever convention the kernel underneath follows.

        Parameters
        ----------
        responses : array-like
            Persons in rows, the model's items in columns (see
            :func:`korvane_irt.as_responses`).
        method : {"eap", "map", "wle", "eapsum"}, default "eap"
            Posterior mean; posterior mode; Warm's weighted likelihood; the
            posterior mean given only the sum score.
        missing : number or sequence, optional
            Codes that mean "not answered".
        n_quadpts : int, optional
            Grid nodes on ``theta_range`` (default: the model's, 61).
        theta_range : (float, float), default (-6, 6)
            Grid for EAP/EAPsum and search interval for MAP/WLE.
        tol : float, default 1e-8
            Accuracy of the WLE and MAP searches.

        Returns
        -------
        Scores
            ``theta`` and ``se`` per person.  Persons who answered nothing get
            the prior mean and standard deviation (EAP, MAP, EAPsum) or NaN and
            infinity (WLE).
        """
        m = str(method).lower()
        if m not in _METHODS:
            raise ParameterError(f"method must be one of {', '.join(repr(x) for x in _METHODS)}, not {method!r}")
        lo, hi = (float(v) for v in theta_range)
        if not (np.isfinite(lo) and np.isfinite(hi) and lo < hi):
            raise ParameterError(f"theta_range must be two finite numbers, low < high, not {theta_range!r}")
        if not (np.isfinite(tol) and tol > 0):
            raise ParameterError(f"tol must be a positive number, not {tol!r}")
        resp = as_responses(responses, missing=missing, model=self.kind, n_items=self.n_items,
                            item_names=self.item_names if not _has_names(responses) else None, check=False)
        if _has_names(responses) and resp.item_names != self.item_names:
            raise ResponseError(
                f"the columns of the responses ({_short(resp.item_names)}) are not the model's items "
                f"({_short(self.item_names)}); select and order the columns as in the model"
            )
        X = resp.matrix
        nq = self.n_quadpts if n_quadpts is None else n_quadpts
        if m == "eap":
            theta, se = self._eap(X, nq, lo, hi)
        elif m == "eapsum":
            theta, se = self._eapsum(X, nq, lo, hi)
        elif m == "wle":
            theta, se = self._wle(X, lo, hi, tol)
        else:
            theta, se = self._map(X, nq, lo, hi, tol)
        return Scores(theta=theta, se=se, method=m, person_ids=resp.person_ids)

    def _grid(self, n: int, lo: float, hi: float) -> tuple[np.ndarray, np.ndarray]:
        nodes, _ = normal_grid(n)
        nodes = np.linspace(lo, hi, nodes.size)
        return nodes, -0.5 * nodes * nodes

    def _loglik_matrix(self, X: np.ndarray, nodes: np.ndarray) -> np.ndarray:
        if self._has_guessing:
            return kernel_call(korvane.compute_log_likelihoods_3pl, X, nodes, self.discrimination,
                               self.difficulty, self.guessing)
        return kernel_call(korvane.compute_log_likelihoods_2pl, X, nodes, self.discrimination, self.difficulty)

    def _eap(self, X: np.ndarray, n: int, lo: float, hi: float) -> tuple[np.ndarray, np.ndarray]:
        nodes, log_prior = self._grid(n, lo, hi)
        if not self._has_guessing:
            # compute_eap_scores takes the prior from its weights only
            weights = kernel_weights(nodes, kernel_adds_normal_density=False)
            return kernel_call(korvane.compute_eap_scores, X, nodes, weights, self.discrimination, self.difficulty)
        L = self._loglik_matrix(X, nodes)
        return _grid_moments(L, log_prior, nodes)

    def _eapsum(self, X: np.ndarray, n: int, lo: float, hi: float) -> tuple[np.ndarray, np.ndarray]:
        nodes, log_prior = self._grid(n, lo, hi)
        log_prior = log_prior - np.log(np.sum(np.exp(log_prior)))
        theta = np.empty(X.shape[0])
        se = np.empty(X.shape[0])
        answered = X >= 0
        if answered.all():
            groups = [(np.ones(self.n_items, dtype=bool), slice(None))]
        else:
            patterns, inverse = np.unique(answered, axis=0, return_inverse=True)
            inverse = inverse.ravel()
            groups = [(patterns[g], np.flatnonzero(inverse == g)) for g in range(patterns.shape[0])]
        for items, rows in groups:
            sums = np.ascontiguousarray((X[rows][:, items] == 1).sum(axis=1), dtype=np.int32)
            table = self._sum_score_table(nodes, items)
            t, s = kernel_call(korvane.eapsum_from_distribution, table, log_prior, sums, nodes)
            theta[rows] = t
            se[rows] = s
        return theta, se

    def _sum_score_table(self, nodes: np.ndarray, items: np.ndarray) -> np.ndarray:
        a = np.ascontiguousarray(self.discrimination[items])
        b = np.ascontiguousarray(self.difficulty[items])
        if not self._has_guessing:
            return kernel_call(korvane.lord_wingersky_recursion, nodes, a, b)
        c = self.guessing[items]
        P = c[:, None] + (1.0 - c[:, None]) * np.exp(_log_sigmoid(a[:, None] * (nodes[None, :] - b[:, None])))
        probs = np.ascontiguousarray(np.stack([1.0 - P, P], axis=2))
        return kernel_call(korvane.lord_wingersky_polytomous, probs, int(items.sum()))

    def _wle(self, X: np.ndarray, lo: float, hi: float, tol: float) -> tuple[np.ndarray, np.ndarray]:
        answered = X >= 0
        complete = answered.all(axis=1)
        if not self._has_guessing and complete.all():
            return kernel_call(korvane.compute_wle_scores, X, self.discrimination, self.difficulty, lo, hi, tol)
        theta = np.empty(X.shape[0])
        se = np.empty(X.shape[0])
        rows = np.flatnonzero(complete)
        if rows.size and not self._has_guessing:
            t, s = kernel_call(korvane.compute_wle_scores, np.ascontiguousarray(X[rows]), self.discrimination,
                               self.difficulty, lo, hi, tol)
            theta[rows], se[rows] = t, s
            rest = np.flatnonzero(~complete)
        else:
            rest = np.arange(X.shape[0])
        if rest.size:
            # the information of a person counts the items that person answered
            t, s = self._golden(X[rest], lo, hi, tol, weighted=True)
            theta[rest], se[rest] = t, s
        return theta, se

    def _map(self, X: np.ndarray, n: int, lo: float, hi: float, tol: float) -> tuple[np.ndarray, np.ndarray]:
        return self._golden(X, lo, hi, tol, weighted=False)

    def _person_terms(self, X: np.ndarray, theta: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        """Log-likelihood and Fisher information of each person at their own theta."""
        a, b, c = self.discrimination, self.difficulty, self.guessing
        z = a[None, :] * (theta[:, None] - b[None, :])
        ls = _log_sigmoid(z)
        lq = _log_sigmoid(-z)
        answered = X >= 0
        if self._has_guessing:
            s = np.exp(ls)
            P = np.clip(c + (1.0 - c) * s, 1e-12, 1.0 - 1e-12)
            lp, lq = np.log(P), np.log1p(-P)
            info = a * a * (P - c) ** 2 * (1.0 - P) / ((1.0 - c) ** 2 * P)
        else:
            lp = ls
            info = a * a * np.exp(ls + lq)
        ll = np.where(X == 1, lp, np.where(answered, lq, 0.0)).sum(axis=1)
        return ll, np.where(answered, info, 0.0).sum(axis=1)

    def _golden(self, X: np.ndarray, lo: float, hi: float, tol: float, weighted: bool) -> tuple[np.ndarray, np.ndarray]:
        """Maximise log L + 0.5 log I (WLE) or log L - theta^2 / 2 (MAP) per person by golden section.

        The log posterior of the MAP is unimodal for the 2PL; a coarse grid
        first brackets the mode so that 3PL likelihoods with a shoulder are
        handled too.
        """
        n = X.shape[0]
        nothing = ~(X >= 0).any(axis=1)

        def objective(t: np.ndarray) -> np.ndarray:
            ll, info = self._person_terms(X, t)
            if weighted:
                return ll + 0.5 * np.log(np.maximum(info, 1e-300))
            return ll - 0.5 * t * t

        grid = np.linspace(lo, hi, 49)
        vals = np.stack([objective(np.full(n, g)) for g in grid], axis=1)
        k = np.argmax(vals, axis=1)
        step = grid[1] - grid[0]
        a_lo = np.maximum(grid[k] - step, lo)
        a_hi = np.minimum(grid[k] + step, hi)
        phi = 1.618033988749895
        while float(np.max(a_hi - a_lo)) > tol:
            d = (a_hi - a_lo) / phi
            x1 = a_hi - d
            x2 = a_lo + d
            f1 = objective(x1)
            f2 = objective(x2)
            left = f1 > f2
            a_hi = np.where(left, x2, a_hi)
            a_lo = np.where(left, a_lo, x1)
        theta = 0.5 * (a_lo + a_hi)
        _, info = self._person_terms(X, theta)
        if weighted:
            se = np.where(info > 1e-10, 1.0 / np.sqrt(np.maximum(info, 1e-300)), np.inf)
            theta = np.where(nothing, np.nan, theta)
            se = np.where(nothing, np.inf, se)
        else:
            se = 1.0 / np.sqrt(info + 1.0)
        return theta, se


def _grid_moments(L: np.ndarray, log_prior: np.ndarray, nodes: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    L += log_prior
    L -= L.max(axis=1, keepdims=True)
    np.exp(L, out=L)
    L /= L.sum(axis=1, keepdims=True)
    mean = L @ nodes
    var = L @ (nodes * nodes) - mean * mean
    return mean, np.sqrt(np.maximum(var, 0.0))


def _has_names(data: Any) -> bool:
    return isinstance(data, Responses) or (hasattr(data, "columns") and hasattr(data, "to_numpy"))


def _short(names: Sequence[str]) -> str:
    shown = ", ".join(names[:5])
    return shown + (", ..." if len(names) > 5 else "")
