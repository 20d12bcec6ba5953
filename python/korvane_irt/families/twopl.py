"""The two-parameter logistic model: P(1 | theta) = sigma(a theta + d)."""

from __future__ import annotations

from collections.abc import Mapping
from typing import ClassVar

import numpy as np

from ._base import Family, IRTForm, register
from ._common import as_params, clean_proportions, irt_column, irt_length, log_sigmoid, marginal_scale, sigmoid, slope_start

__all__ = ["TwoPL"]


@register
class TwoPL(Family):
    """Two-parameter logistic items: slope a, intercept d, z = a theta + d, P(1) = sigma(z).

    The IRT form is (a, b) with difficulty b = -d / a.
    """

    name = "2pl"
    aliases: ClassVar[tuple[str, ...]] = ("two-parameter logistic",)
    min_categories = 2
    max_categories = 2
    slope_index = 0

    def param_names(self, n_cat: int) -> tuple[str, ...]:
        return ("a", "d")

    def _z(self, params: np.ndarray, theta: np.ndarray) -> np.ndarray:
        return params[:, 0, None] * theta[None, :] + params[:, 1, None]

    def log_prob(self, params: np.ndarray, n_cat: int, theta: np.ndarray) -> np.ndarray:
        params = as_params(self, params, n_cat)
        z = self._z(params, np.asarray(theta, dtype=np.float64).reshape(-1))
        return np.stack([log_sigmoid(-z), log_sigmoid(z)], axis=1)

    def closed_form(self, params: np.ndarray, n_cat: int) -> tuple[int, np.ndarray]:
        params = as_params(self, params, n_cat)
        n = params.shape[0]
        return 0, np.column_stack([params[:, 0], params[:, 1], np.zeros(n), np.ones(n)])

    def param_derivatives(self, params: np.ndarray, n_cat: int,
                          theta: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        params = as_params(self, params, n_cat)
        theta = np.asarray(theta, dtype=np.float64).reshape(-1)
        z = self._z(params, theta)
        logp = np.stack([log_sigmoid(-z), log_sigmoid(z)], axis=1)
        s, sm = sigmoid(z), sigmoid(-z)
        # d log P_0 / dz = -sigma(z), d log P_1 / dz = sigma(-z); both second derivatives are -sigma(z) sigma(-z).
        dlz = np.stack([-s, sm], axis=1)                               # (n, 2, Q)
        curv = np.broadcast_to((-s * sm)[:, None, :], dlz.shape)
        dz = np.stack([np.broadcast_to(theta, z.shape), np.ones_like(z)], axis=-1)   # (n, Q, 2)
        d1 = dlz[..., None] * dz[:, None, :, :]
        d2 = curv[..., None, None] * (dz[:, :, :, None] * dz[:, :, None, :])[:, None]
        return logp, d1, d2

    def theta_derivatives(self, params: np.ndarray, n_cat: int,
                          theta: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        params = as_params(self, params, n_cat)
        z = self._z(params, np.asarray(theta, dtype=np.float64).reshape(-1))
        a = params[:, 0, None]
        s, sm = sigmoid(z), sigmoid(-z)
        d1 = a * s * sm
        d2 = a * d1 * (sm - s)
        return (np.stack([sm, s], axis=1), np.stack([-d1, d1], axis=1), np.stack([-d2, d2], axis=1))

    def start(self, n_cat: int, proportions: np.ndarray, item_rest: np.ndarray) -> np.ndarray:
        p = clean_proportions(proportions, n_cat)
        a = slope_start(item_rest)
        d = np.log(p[:, 1] / p[:, 0]) * marginal_scale(a)
        return np.stack([a, d], axis=1)

    def to_irt(self, params: np.ndarray, n_cat: int) -> IRTForm:
        params = as_params(self, params, n_cat)
        a, d = params[:, 0], params[:, 1]
        # a zero slope has no location: b is infinite or NaN, reported as such
        with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
            jac = np.zeros((params.shape[0], 2, 2))
            jac[:, 0, 0] = 1.0
            jac[:, 1, 0] = d / (a * a)
            jac[:, 1, 1] = -1.0 / a
            return IRTForm(("a", "b"), np.stack([a, -d / a], axis=1), jac)

    def from_irt(self, values: Mapping[str, np.ndarray], n_cat: int) -> np.ndarray:
        n = irt_length(values, ("b", "a"))
        a = irt_column(values, "a", n, default=self._default_slope())
        b = irt_column(values, "b", n)
        return np.stack([a, -a * b], axis=1)

    def _default_slope(self) -> float | None:
        """Slope used when the IRT form leaves "a" out (None: "a" is required)."""
        return None
