"""The three-parameter logistic model: P(1 | theta) = c + (1 - c) sigma(a theta + d), c = sigma(g)."""

from __future__ import annotations

from collections.abc import Mapping

import numpy as np

from ..errors import ParameterError
from ._base import Family, IRTForm, register
from ._common import as_params, clean_proportions, irt_column, irt_length, log_sigmoid, marginal_scale, sigmoid, slope_start

__all__ = ["ThreePL"]

_START_GUESS = 0.2


@register
class ThreePL(Family):
    """Three-parameter logistic items: slope a, intercept d and g = logit of the lower asymptote c.

    P(1 | theta) = c + (1 - c) sigma(a theta + d) with c = sigma(g), so every
    real g is a valid asymptote.  The IRT form is (a, b, c) with b = -d / a.

    Parameters
    ----------
    prior : (alpha, beta) or None, default (5, 17)
        Beta(alpha, beta) prior on c (mode (alpha - 1) / (alpha + beta - 2) =
        0.2 by default); the log prior is (alpha - 1) log c + (beta - 1) log(1 - c)
        as a function of g.  None: no prior.
    """

    name = "3pl"
    aliases = ("three-parameter logistic",)
    min_categories = 2
    max_categories = 2
    slope_index = 0

    def __init__(self, prior: tuple[float, float] | None = (5.0, 17.0)) -> None:
        if prior is None:
            self.alpha, self.beta = 1.0, 1.0
        else:
            self.alpha, self.beta = float(prior[0]), float(prior[1])
            if not (self.alpha > 0.0 and self.beta > 0.0):
                raise ParameterError(f"the Beta prior of the lower asymptote needs positive shapes, got {prior}")

    def param_names(self, n_cat: int) -> tuple[str, ...]:
        return ("a", "d", "g")

    @staticmethod
    def _z(params: np.ndarray, theta: np.ndarray) -> np.ndarray:
        return params[:, 0, None] * theta[None, :] + params[:, 1, None]

    @staticmethod
    def _logp(z: np.ndarray, g: np.ndarray) -> np.ndarray:
        # P_0 = (1 - c)(1 - sigma(z)) = sigma(-g) sigma(-z); P_1 = c + (1 - c) sigma(z), summed in logs.
        lo = log_sigmoid(-g)
        return np.stack([lo + log_sigmoid(-z), np.logaddexp(log_sigmoid(g), lo + log_sigmoid(z))], axis=1)

    def log_prob(self, params: np.ndarray, n_cat: int, theta: np.ndarray) -> np.ndarray:
        params = as_params(self, params, n_cat)
        z = self._z(params, np.asarray(theta, dtype=np.float64).reshape(-1))
        return self._logp(z, params[:, 2, None])

    def closed_form(self, params: np.ndarray, n_cat: int) -> tuple[int, np.ndarray]:
        params = as_params(self, params, n_cat)
        c = np.exp(log_sigmoid(params[:, 2]))
        return 0, np.column_stack([params[:, 0], params[:, 1], c, np.ones(params.shape[0])])

    def param_derivatives(self, params: np.ndarray, n_cat: int,
                          theta: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        params = as_params(self, params, n_cat)
        theta = np.asarray(theta, dtype=np.float64).reshape(-1)
        z = self._z(params, theta)
        g = np.broadcast_to(params[:, 2, None], z.shape)
        logp = self._logp(z, g)
        s, sm = sigmoid(z), sigmoid(-z)
        c, cm = sigmoid(g), sigmoid(-g)
        # r = (1 - c) sigma(z) / P_1, the share of P_1 not due to guessing; 1 - r = c / P_1.
        r = np.exp(log_sigmoid(-g) + log_sigmoid(z) - logp[:, 1])
        rm = np.exp(log_sigmoid(g) - logp[:, 1])
        # Derivatives of log P_1 with respect to z and g.
        f_z = r * sm
        f_g = rm * cm * sm
        dr_dg = r * (-c - f_g)
        f_zz = sm * (r * rm * sm - r * s)
        f_zg = dr_dg * sm
        f_gg = sm * cm * (r * c + r * rm * cm * sm - rm * c)
        # log P_0 = log sigma(-g) + log sigma(-z).
        e_z, e_g = -s, -c
        e_zz, e_gg = -s * sm, -c * cm
        n, Q = z.shape
        th = np.broadcast_to(theta, z.shape)
        d1 = np.empty((n, 2, Q, 3))
        d2 = np.empty((n, 2, Q, 3, 3))
        for k, (fz, fg, fzz, fzg, fgg) in enumerate(((e_z, e_g, e_zz, np.zeros_like(z), e_gg),
                                                      (f_z, f_g, f_zz, f_zg, f_gg))):
            d1[:, k, :, 0] = fz * th
            d1[:, k, :, 1] = fz
            d1[:, k, :, 2] = fg
            d2[:, k, :, 0, 0] = fzz * th * th
            d2[:, k, :, 0, 1] = d2[:, k, :, 1, 0] = fzz * th
            d2[:, k, :, 1, 1] = fzz
            d2[:, k, :, 0, 2] = d2[:, k, :, 2, 0] = fzg * th
            d2[:, k, :, 1, 2] = d2[:, k, :, 2, 1] = fzg
            d2[:, k, :, 2, 2] = fgg
        return logp, d1, d2

    def theta_derivatives(self, params: np.ndarray, n_cat: int,
                          theta: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        params = as_params(self, params, n_cat)
        z = self._z(params, np.asarray(theta, dtype=np.float64).reshape(-1))
        a, g = params[:, 0, None], params[:, 2, None]
        prob = np.exp(self._logp(z, g))
        s, sm, cm = sigmoid(z), sigmoid(-z), sigmoid(-g)
        d1 = a * cm * s * sm
        d2 = a * d1 * (sm - s)
        return prob, np.stack([-d1, d1], axis=1), np.stack([-d2, d2], axis=1)

    def log_prior(self, params: np.ndarray, n_cat: int) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        params = as_params(self, params, n_cat)
        n = params.shape[0]
        g = params[:, 2]
        c, cm = sigmoid(g), sigmoid(-g)
        am1, bm1 = self.alpha - 1.0, self.beta - 1.0
        value = am1 * log_sigmoid(g) + bm1 * log_sigmoid(-g)
        grad = np.zeros((n, 3))
        hess = np.zeros((n, 3, 3))
        # d log c / dg = 1 - c and d log(1 - c) / dg = -c.
        grad[:, 2] = am1 * cm - bm1 * c
        hess[:, 2, 2] = -(am1 + bm1) * c * cm
        return value, grad, hess

    def start(self, n_cat: int, proportions: np.ndarray, item_rest: np.ndarray) -> np.ndarray:
        p = clean_proportions(proportions, n_cat)
        a = slope_start(item_rest)
        # Proportion correct among those not guessing, kept inside (0, 1).
        known = np.clip((p[:, 1] - _START_GUESS) / (1.0 - _START_GUESS), 0.02, 0.98)
        d = np.log(known / (1.0 - known)) * marginal_scale(a)
        g = np.full_like(a, np.log(_START_GUESS / (1.0 - _START_GUESS)))
        return np.stack([a, d, g], axis=1)

    def to_irt(self, params: np.ndarray, n_cat: int) -> IRTForm:
        params = as_params(self, params, n_cat)
        a, d, g = params[:, 0], params[:, 1], params[:, 2]
        c, cm = sigmoid(g), sigmoid(-g)
        # a zero slope has no location: b is infinite or NaN, reported as such
        with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
            jac = np.zeros((params.shape[0], 3, 3))
            jac[:, 0, 0] = 1.0
            jac[:, 1, 0] = d / (a * a)
            jac[:, 1, 1] = -1.0 / a
            jac[:, 2, 2] = c * cm
            return IRTForm(("a", "b", "c"), np.stack([a, -d / a, c], axis=1), jac)

    def from_irt(self, values: Mapping[str, np.ndarray], n_cat: int) -> np.ndarray:
        n = irt_length(values, ("b", "a", "c"))
        a = irt_column(values, "a", n)
        b = irt_column(values, "b", n)
        c = irt_column(values, "c", n)
        if np.any(~((c > 0.0) & (c < 1.0))):
            raise ParameterError("the lower asymptote c must lie strictly between 0 and 1")
        return np.stack([a, -a * b, np.log(c) - np.log1p(-c)], axis=1)
