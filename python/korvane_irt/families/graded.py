"""Samejima's graded response model: P(X >= k | theta) = sigma(a theta + d_k), d_1 > d_2 > ... > d_{K-1}."""

from __future__ import annotations

from collections.abc import Mapping

import numpy as np

from ._base import Family, IRTForm, register
from ._common import as_params, clean_proportions, irt_column, irt_length, log_sigmoid, marginal_scale, sigmoid, slope_start

__all__ = ["Graded"]

# Smallest gap kept between consecutive start intercepts.
_START_GAP = 0.05


@register
class Graded(Family):
    """Graded response items with K ordered categories: slope a and intercepts d_1 > ... > d_{K-1}.

    With the cumulative curves P*_k = sigma(a theta + d_k), P*_0 = 1 and
    P*_K = 0, category k has probability P*_k - P*_{k+1}.  The IRT form is
    (a, b_1..b_{K-1}) with b_k = -d_k / a (increasing when a > 0).
    """

    name = "graded"
    aliases = ("grm", "samejima", "graded response")
    min_categories = 2
    slope_index = 0

    def param_names(self, n_cat: int) -> tuple[str, ...]:
        return ("a",) + tuple(f"d{k}" for k in range(1, n_cat))

    @staticmethod
    def _bounds(params: np.ndarray, theta: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
        """Scores of the upper and lower cumulative curves of every category, (n, K, Q).

        Category k lies between P*_k (upper, score z_k) and P*_{k+1} (lower,
        score z_{k+1}); the missing ends are scores +inf (P*_0 = 1) and -inf
        (P*_K = 0).
        """
        z = params[:, 1:, None] + params[:, 0, None, None] * theta[None, None, :]
        n, _, Q = z.shape
        upper = np.concatenate([np.full((n, 1, Q), np.inf), z], axis=1)
        lower = np.concatenate([z, np.full((n, 1, Q), -np.inf)], axis=1)
        return upper, lower

    @staticmethod
    def _logp(upper: np.ndarray, lower: np.ndarray) -> np.ndarray:
        # sigma(x) - sigma(y) = sigma(x) sigma(-y) (1 - exp(y - x)): every factor is computed to full
        # relative accuracy, so log P stays finite however far both curves are in the same tail.
        with np.errstate(invalid="ignore", divide="ignore"):
            return log_sigmoid(upper) + log_sigmoid(-lower) + np.log(-np.expm1(lower - upper))

    def log_prob(self, params: np.ndarray, n_cat: int, theta: np.ndarray) -> np.ndarray:
        params = as_params(self, params, n_cat)
        return self._logp(*self._bounds(params, np.asarray(theta, dtype=np.float64).reshape(-1)))

    def closed_form(self, params: np.ndarray, n_cat: int) -> tuple[int, np.ndarray]:
        return 1, np.array(as_params(self, params, n_cat), dtype=np.float64)

    def param_derivatives(self, params: np.ndarray, n_cat: int,
                          theta: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        params = as_params(self, params, n_cat)
        theta = np.asarray(theta, dtype=np.float64).reshape(-1)
        upper, lower = self._bounds(params, theta)
        logp = self._logp(upper, lower)
        # dP_k/dz_k = w(z_k) and dP_k/dz_{k+1} = -w(z_{k+1}) with w(z) = sigma(z) sigma(-z);
        # A = w(z_k) / P_k and B = w(z_{k+1}) / P_k are formed in logs (zero at the infinite ends).
        with np.errstate(invalid="ignore"):
            A = np.exp(log_sigmoid(upper) + log_sigmoid(-upper) - logp)
            B = np.exp(log_sigmoid(lower) + log_sigmoid(-lower) - logp)
        # w'(z) / w(z) = 1 - 2 sigma(z) = sigma(-z) - sigma(z).
        h_uu = A * (sigmoid(-upper) - sigmoid(upper)) - A * A
        h_ll = -B * (sigmoid(-lower) - sigmoid(lower)) - B * B
        h_ul = A * B
        n, K, Q = logp.shape
        th = theta[None, :]
        d1 = np.zeros((n, K, Q, K))
        d2 = np.zeros((n, K, Q, K, K))
        d1[:, :, :, 0] = (A - B) * th
        d2[:, :, :, 0, 0] = (h_uu + h_ll + 2.0 * h_ul) * th * th
        for k in range(K):
            if k >= 1:        # the upper curve of category k is P*_k, intercept d_k at position k
                d1[:, k, :, k] = A[:, k]
                d2[:, k, :, k, k] = h_uu[:, k]
                d2[:, k, :, 0, k] = d2[:, k, :, k, 0] = (h_uu[:, k] + h_ul[:, k]) * th
            if k <= K - 2:    # the lower curve is P*_{k+1}, intercept d_{k+1} at position k + 1
                d1[:, k, :, k + 1] = -B[:, k]
                d2[:, k, :, k + 1, k + 1] = h_ll[:, k]
                d2[:, k, :, 0, k + 1] = d2[:, k, :, k + 1, 0] = (h_ll[:, k] + h_ul[:, k]) * th
            if 1 <= k <= K - 2:
                d2[:, k, :, k, k + 1] = d2[:, k, :, k + 1, k] = h_ul[:, k]
        return logp, d1, d2

    def theta_derivatives(self, params: np.ndarray, n_cat: int,
                          theta: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        params = as_params(self, params, n_cat)
        upper, lower = self._bounds(params, np.asarray(theta, dtype=np.float64).reshape(-1))
        prob = np.exp(self._logp(upper, lower))
        a = params[:, 0, None, None]
        w_u = sigmoid(upper) * sigmoid(-upper)
        w_l = sigmoid(lower) * sigmoid(-lower)
        d1 = a * (w_u - w_l)
        d2 = a * a * (w_u * (sigmoid(-upper) - sigmoid(upper)) - w_l * (sigmoid(-lower) - sigmoid(lower)))
        return prob, d1, d2

    def valid(self, params: np.ndarray, n_cat: int) -> np.ndarray:
        params = as_params(self, params, n_cat)
        ordered = np.all(np.diff(params[:, 1:], axis=1) < 0.0, axis=1)
        return np.all(np.isfinite(params), axis=1) & ordered

    def start(self, n_cat: int, proportions: np.ndarray, item_rest: np.ndarray) -> np.ndarray:
        p = clean_proportions(proportions, n_cat)
        a = slope_start(item_rest)
        at_least = np.cumsum(p[:, ::-1], axis=1)[:, ::-1][:, 1:]          # P(X >= k), k = 1..K-1
        at_least = np.clip(at_least, 1e-3, 1.0 - 1e-3)
        d = np.log(at_least / (1.0 - at_least)) * marginal_scale(a)[:, None]
        for k in range(1, n_cat - 1):
            d[:, k] = np.minimum(d[:, k], d[:, k - 1] - _START_GAP)
        return np.concatenate([a[:, None], d], axis=1)

    def to_irt(self, params: np.ndarray, n_cat: int) -> IRTForm:
        params = as_params(self, params, n_cat)
        n = params.shape[0]
        a, d = params[:, 0], params[:, 1:]
        # a zero slope has no location: b is infinite or NaN, reported as such
        with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
            jac = np.zeros((n, n_cat, n_cat))
            jac[:, 0, 0] = 1.0
            jac[:, 1:, 0] = d / (a * a)[:, None]
            idx = np.arange(1, n_cat)
            jac[:, idx, idx] = (-1.0 / a)[:, None]
            names = ("a",) + tuple(f"b{k}" for k in range(1, n_cat))
            return IRTForm(names, np.concatenate([a[:, None], -d / a[:, None]], axis=1), jac)

    def from_irt(self, values: Mapping[str, np.ndarray], n_cat: int) -> np.ndarray:
        n = irt_length(values, ("a", "b1"))
        a = irt_column(values, "a", n)
        b = np.stack([irt_column(values, f"b{k}", n) for k in range(1, n_cat)], axis=1)
        return np.concatenate([a[:, None], -a[:, None] * b], axis=1)
