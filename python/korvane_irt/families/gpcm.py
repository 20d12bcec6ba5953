"""Muraki's generalized partial credit model: P_k proportional to exp(a k theta + c_k), c_0 = 0."""

from __future__ import annotations

from collections.abc import Mapping
from typing import ClassVar

import numpy as np

from ._base import IRTForm, register
from ._common import as_params, clean_proportions, irt_column, irt_length, marginal_scale, slope_start
from ._softmax import DivideByTotal

__all__ = ["GPCM"]


@register
class GPCM(DivideByTotal):
    """Generalized partial credit items: slope a and category intercepts c_1..c_{K-1}.

    Category k has score z_k = a k theta + c_k (c_0 = 0) and probability
    exp(z_k) / sum_m exp(z_m).  The IRT form is (a, b_1..b_{K-1}) with the
    step difficulties b_k = -(c_k - c_{k-1}) / a: the ability at which
    categories k - 1 and k are equally likely.
    """

    name = "gpcm"
    aliases: ClassVar[tuple[str, ...]] = ("generalized partial credit", "generalised partial credit")
    min_categories = 2
    slope_index = 0

    def param_names(self, n_cat: int) -> tuple[str, ...]:
        return ("a",) + tuple(f"c{k}" for k in range(1, n_cat))

    def coefficients(self, params: np.ndarray, n_cat: int) -> tuple[np.ndarray, np.ndarray]:
        alpha = params[:, 0, None] * np.arange(n_cat, dtype=np.float64)[None, :]
        gamma = np.concatenate([np.zeros((params.shape[0], 1)), params[:, 1:]], axis=1)
        return alpha, gamma

    def coefficient_derivatives(self, params: np.ndarray, n_cat: int) -> tuple[
            np.ndarray, np.ndarray, np.ndarray | None, np.ndarray | None]:
        n = params.shape[0]
        dalpha = np.zeros((n, n_cat, n_cat))
        dalpha[:, :, 0] = np.arange(n_cat)
        dgamma = np.zeros((n, n_cat, n_cat))
        idx = np.arange(1, n_cat)
        dgamma[:, idx, idx] = 1.0
        return dalpha, dgamma, None, None

    def start(self, n_cat: int, proportions: np.ndarray, item_rest: np.ndarray) -> np.ndarray:
        p = clean_proportions(proportions, n_cat)
        a = slope_start(item_rest)
        c = np.log(p[:, 1:] / p[:, :1]) * marginal_scale(a)[:, None]
        return np.concatenate([a[:, None], c], axis=1)

    def to_irt(self, params: np.ndarray, n_cat: int) -> IRTForm:
        params = as_params(self, params, n_cat)
        n = params.shape[0]
        a = params[:, 0]
        c = np.concatenate([np.zeros((n, 1)), params[:, 1:]], axis=1)
        step = np.diff(c, axis=1)                                   # c_k - c_{k-1}, k = 1..K-1
        # a zero slope has no location: b is infinite or NaN, reported as such
        with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
            jac = np.zeros((n, n_cat, n_cat))
            jac[:, 0, 0] = 1.0
            jac[:, 1:, 0] = step / (a * a)[:, None]
            idx = np.arange(1, n_cat)
            jac[:, idx, idx] = (-1.0 / a)[:, None]
            jac[:, idx[1:], idx[:-1]] = (1.0 / a)[:, None]
            names = ("a",) + tuple(f"b{k}" for k in range(1, n_cat))
            return IRTForm(names, np.concatenate([a[:, None], -step / a[:, None]], axis=1), jac)

    def from_irt(self, values: Mapping[str, np.ndarray], n_cat: int) -> np.ndarray:
        n = irt_length(values, ("b1", "a"))
        a = irt_column(values, "a", n, default=self._default_slope())
        b = np.stack([irt_column(values, f"b{k}", n) for k in range(1, n_cat)], axis=1)
        return np.concatenate([a[:, None], -a[:, None] * np.cumsum(b, axis=1)], axis=1)

    def _default_slope(self) -> float | None:
        """Slope used when the IRT form leaves "a" out (None: "a" is required)."""
        return None
