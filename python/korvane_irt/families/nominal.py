"""Bock's nominal response model: P_k proportional to exp(a s_k theta + d_k)."""

from __future__ import annotations

from collections.abc import Mapping

import numpy as np

from ._base import IRTForm, register
from ._common import as_params, clean_proportions, irt_column, irt_length, marginal_scale, slope_start
from ._softmax import DivideByTotal

__all__ = ["Nominal"]


@register
class Nominal(DivideByTotal):
    """Nominal response items: slope a, scoring values s_1..s_{K-2} and intercepts d_1..d_{K-1}.

    Category k has score z_k = a s_k theta + d_k with s_0 = 0, s_{K-1} = K - 1
    and d_0 = 0 fixed for identification, so the slope keeps the meaning of
    the generalized partial credit slope (with s_k = k the two models agree).
    The categories need not be ordered: the fitted s_k say how the
    categories are ordered along the ability.

    The nominal model has no difficulty (b) form: its IRT form repeats the
    slope-intercept parameters (a, s_1..s_{K-2}, d_1..d_{K-1}) with an
    identity Jacobian.
    """

    name = "nominal"
    aliases = ("bock", "nominal response")
    min_categories = 2
    slope_index = 0

    def param_names(self, n_cat: int) -> tuple[str, ...]:
        return (("a",) + tuple(f"s{k}" for k in range(1, n_cat - 1))
                + tuple(f"d{k}" for k in range(1, n_cat)))

    @staticmethod
    def _scoring(params: np.ndarray, n_cat: int) -> np.ndarray:
        n = params.shape[0]
        return np.concatenate([np.zeros((n, 1)), params[:, 1:n_cat - 1],
                               np.full((n, 1), float(n_cat - 1))], axis=1)

    def coefficients(self, params: np.ndarray, n_cat: int) -> tuple[np.ndarray, np.ndarray]:
        alpha = params[:, 0, None] * self._scoring(params, n_cat)
        gamma = np.concatenate([np.zeros((params.shape[0], 1)), params[:, n_cat - 1:]], axis=1)
        return alpha, gamma

    def coefficient_derivatives(self, params: np.ndarray, n_cat: int) -> tuple[
            np.ndarray, np.ndarray, np.ndarray | None, np.ndarray | None]:
        n, p = params.shape
        dalpha = np.zeros((n, n_cat, p))
        dalpha[:, :, 0] = self._scoring(params, n_cat)
        mid = np.arange(1, n_cat - 1)                   # categories with a free s_k, at position k
        dalpha[:, mid, mid] = params[:, 0, None]
        dgamma = np.zeros((n, n_cat, p))
        cat = np.arange(1, n_cat)                       # d_k sits at position K - 2 + k
        dgamma[:, cat, n_cat - 2 + cat] = 1.0
        d2alpha = np.zeros((1, n_cat, p, p))
        d2alpha[0, mid, 0, mid] = 1.0
        d2alpha[0, mid, mid, 0] = 1.0
        return dalpha, dgamma, d2alpha, None

    def start(self, n_cat: int, proportions: np.ndarray, item_rest: np.ndarray) -> np.ndarray:
        p = clean_proportions(proportions, n_cat)
        a = slope_start(item_rest)
        s = np.broadcast_to(np.arange(1, n_cat - 1, dtype=np.float64), (a.shape[0], n_cat - 2))
        d = np.log(p[:, 1:] / p[:, :1]) * marginal_scale(a)[:, None]
        return np.concatenate([a[:, None], s, d], axis=1)

    def to_irt(self, params: np.ndarray, n_cat: int) -> IRTForm:
        params = as_params(self, params, n_cat)
        n, p = params.shape
        return IRTForm(self.param_names(n_cat), params.copy(), np.broadcast_to(np.eye(p), (n, p, p)).copy())

    def from_irt(self, values: Mapping[str, np.ndarray], n_cat: int) -> np.ndarray:
        n = irt_length(values, ("a", "d1"))
        cols = [irt_column(values, "a", n)]
        cols += [irt_column(values, f"s{k}", n, default=float(k)) for k in range(1, n_cat - 1)]
        cols += [irt_column(values, f"d{k}", n) for k in range(1, n_cat)]
        return np.stack(cols, axis=1)
