"""Andrich's rating scale model: partial credit items sharing one slope and one set of category thresholds."""

from __future__ import annotations

from collections.abc import Mapping

import numpy as np

from ._base import IRTForm, register
from ._common import as_params, clean_proportions, irt_column, irt_length, marginal_scale, slope_start
from ._softmax import DivideByTotal

__all__ = ["RSM"]


@register
class RSM(DivideByTotal):
    """Rating scale items: slope a, location loc and thresholds tau_1..tau_{K-1}.

    Category k has score z_k = a (k theta - k loc - sum_{v<=k} tau_v).  All
    rating scale items with K categories share the slope and the thresholds
    (:meth:`shared`); each has its own location.  tau_1 is held at 0
    (:meth:`fixed`) because adding a constant to every tau and subtracting it
    from loc leaves the model unchanged.

    The IRT form is (a, b_1..b_{K-1}) with step difficulties b_k = loc + tau_k;
    :meth:`from_irt` takes loc = b_1 (tau_1 = 0) unless "loc" is given, and
    slope 1 when "a" is missing.
    """

    name = "rsm"
    aliases = ("rating scale", "rating scale model")
    min_categories = 2
    slope_index = 0

    def param_names(self, n_cat: int) -> tuple[str, ...]:
        return ("a", "loc") + tuple(f"tau{k}" for k in range(1, n_cat))

    def shared(self, n_cat: int) -> tuple[int, ...]:
        return (0,) + tuple(range(2, n_cat + 1))

    def fixed(self, n_cat: int) -> dict[int, float]:
        return {2: 0.0}

    @staticmethod
    def _offsets(params: np.ndarray, n_cat: int) -> np.ndarray:
        """k loc + sum_{v<=k} tau_v for k = 0..K-1, (n, K)."""
        n = params.shape[0]
        k = np.arange(n_cat, dtype=np.float64)
        tau_sum = np.concatenate([np.zeros((n, 1)), np.cumsum(params[:, 2:], axis=1)], axis=1)
        return k[None, :] * params[:, 1, None] + tau_sum

    def coefficients(self, params: np.ndarray, n_cat: int) -> tuple[np.ndarray, np.ndarray]:
        a = params[:, 0, None]
        return a * np.arange(n_cat, dtype=np.float64)[None, :], -a * self._offsets(params, n_cat)

    def coefficient_derivatives(self, params: np.ndarray, n_cat: int) -> tuple[
            np.ndarray, np.ndarray, np.ndarray | None, np.ndarray | None]:
        n, p = params.shape
        k = np.arange(n_cat, dtype=np.float64)
        a = params[:, 0]
        dalpha = np.zeros((n, n_cat, p))
        dalpha[:, :, 0] = k
        dgamma = np.zeros((n, n_cat, p))
        dgamma[:, :, 0] = -self._offsets(params, n_cat)
        dgamma[:, :, 1] = -a[:, None] * k[None, :]
        # d gamma_k / d tau_v = -a for v <= k: tau_v sits at position v + 1.
        below = (np.arange(1, n_cat)[None, :] <= np.arange(n_cat)[:, None]).astype(np.float64)   # (K, K-1)
        dgamma[:, :, 2:] = -a[:, None, None] * below[None, :, :]
        d2gamma = np.zeros((1, n_cat, p, p))
        d2gamma[0, :, 0, 1] = d2gamma[0, :, 1, 0] = -k
        d2gamma[0, :, 0, 2:] = -below
        d2gamma[0, :, 2:, 0] = -below
        return dalpha, dgamma, None, d2gamma

    def start(self, n_cat: int, proportions: np.ndarray, item_rest: np.ndarray) -> np.ndarray:
        p = clean_proportions(proportions, n_cat)
        a = slope_start(item_rest)
        # Step difficulties from the adjacent-category logits; loc = b_1 so that tau_1 = 0.
        b = -np.log(p[:, 1:] / p[:, :-1]) * (marginal_scale(a) / a)[:, None]
        return np.concatenate([a[:, None], b[:, :1], b - b[:, :1]], axis=1)

    def to_irt(self, params: np.ndarray, n_cat: int) -> IRTForm:
        params = as_params(self, params, n_cat)
        n = params.shape[0]
        jac = np.zeros((n, n_cat, n_cat + 1))
        jac[:, 0, 0] = 1.0
        jac[:, 1:, 1] = 1.0
        idx = np.arange(1, n_cat)
        jac[:, idx, idx + 1] = 1.0
        names = ("a",) + tuple(f"b{k}" for k in range(1, n_cat))
        values = np.concatenate([params[:, :1], params[:, 1, None] + params[:, 2:]], axis=1)
        return IRTForm(names, values, jac)

    def from_irt(self, values: Mapping[str, np.ndarray], n_cat: int) -> np.ndarray:
        n = irt_length(values, ("b1", "a", "loc"))
        a = irt_column(values, "a", n, default=1.0)
        b = np.stack([irt_column(values, f"b{k}", n) for k in range(1, n_cat)], axis=1)
        loc = irt_column(values, "loc", n) if "loc" in values else b[:, 0]
        return np.concatenate([a[:, None], loc[:, None], b - loc[:, None]], axis=1)
