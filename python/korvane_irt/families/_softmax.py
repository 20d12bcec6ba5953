"""Divide-by-total families: category probabilities are a softmax of scores linear in the ability.

Every such family writes the score of category k as

    z_k(theta) = alpha_k(params) * theta + gamma_k(params),

so P_k = exp(z_k) / sum_m exp(z_m).  From alpha, gamma and their derivatives
with respect to the item parameters this module computes

* log P_k = z_k - logsumexp(z) (stable for any size of the scores);
* d log P_k = dz_k - sum_m P_m dz_m;
* d2 log P_k = d2z_k - sum_m P_m d2z_m - Cov_P(dz), where Cov_P(dz) =
  sum_m P_m (dz_m - E_P dz)(dz_m - E_P dz)^T;
* dP_k/dtheta = P_k (alpha_k - mean_P alpha) and
  d2P_k/dtheta2 = P_k ((alpha_k - mean_P alpha)^2 - Var_P(alpha)).

A family only supplies the coefficients (:meth:`DivideByTotal.coefficients`)
and their derivatives (:meth:`DivideByTotal.coefficient_derivatives`).
"""

from __future__ import annotations

import numpy as np

from ._base import Family
from ._common import as_params

__all__ = ["DivideByTotal", "softmax_log_prob", "softmax_param_derivatives", "softmax_theta_derivatives"]


def _scores(alpha: np.ndarray, gamma: np.ndarray, theta: np.ndarray) -> np.ndarray:
    return alpha[:, :, None] * theta[None, None, :] + gamma[:, :, None]


def _normalise(z: np.ndarray) -> np.ndarray:
    """z - logsumexp(z) over the category axis (axis 1)."""
    top = np.max(z, axis=1, keepdims=True)
    return z - (top + np.log(np.sum(np.exp(z - top), axis=1, keepdims=True)))


def softmax_log_prob(alpha: np.ndarray, gamma: np.ndarray, theta: np.ndarray) -> np.ndarray:
    """log P(category k | theta), (n, K, Q), for scores alpha (n, K) * theta (Q,) + gamma (n, K)."""
    return _normalise(_scores(alpha, gamma, np.asarray(theta, dtype=np.float64).reshape(-1)))


def softmax_param_derivatives(alpha: np.ndarray, gamma: np.ndarray, dalpha: np.ndarray, dgamma: np.ndarray,
                              d2alpha: np.ndarray | None, d2gamma: np.ndarray | None,
                              theta: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """log P, d log P and d2 log P for the scores z = alpha theta + gamma.

    Parameters
    ----------
    alpha, gamma : (n, K)
    dalpha, dgamma : (n, K, p), derivatives of alpha_k and gamma_k with respect to the parameters.
    d2alpha, d2gamma : (n, K, p, p) or anything broadcasting to it, or None where zero.
    theta : (Q,)

    Returns
    -------
    logp (n, K, Q), d1 (n, K, Q, p), d2 (n, K, Q, p, p).
    """
    theta = np.asarray(theta, dtype=np.float64).reshape(-1)
    logp = softmax_log_prob(alpha, gamma, theta)
    prob = np.exp(logp)
    dz = dalpha[:, :, None, :] * theta[None, None, :, None] + dgamma[:, :, None, :]   # (n, K, Q, p)
    d1 = dz - np.einsum("nkq,nkqp->nqp", prob, dz)[:, None, :, :]
    # Cov_P(dz), accumulated from the centred derivatives d1 (no cancellation).
    cov = np.einsum("nkq,nkqi,nkqj->nqij", prob, d1, d1)
    d2 = np.broadcast_to(-cov[:, None, :, :, :], d1.shape + (d1.shape[-1],)).copy()
    if d2alpha is not None or d2gamma is not None:
        n, K, Q, p = dz.shape
        d2z = np.zeros((n, K, Q, p, p))
        if d2alpha is not None:
            d2z += np.broadcast_to(d2alpha, (n, K, p, p))[:, :, None, :, :] * theta[None, None, :, None, None]
        if d2gamma is not None:
            d2z += np.broadcast_to(d2gamma, (n, K, p, p))[:, :, None, :, :]
        d2 += d2z - np.einsum("nkq,nkqij->nqij", prob, d2z)[:, None]
    # Exactly symmetric, whatever order the sums above were taken in.
    d2 = 0.5 * (d2 + np.swapaxes(d2, -1, -2))
    return logp, d1, d2


def softmax_theta_derivatives(alpha: np.ndarray, gamma: np.ndarray,
                              theta: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """P, dP/dtheta and d2P/dtheta2, each (n, K, T), for the scores z = alpha theta + gamma."""
    prob = np.exp(softmax_log_prob(alpha, gamma, theta))
    centred = alpha[:, :, None] - np.einsum("nkt,nk->nt", prob, alpha)[:, None, :]
    var = np.einsum("nkt,nkt->nt", prob, centred * centred)[:, None, :]
    dprob = prob * centred
    return prob, dprob, prob * (centred * centred - var)


class DivideByTotal(Family):
    """Base of the families whose category probabilities are a softmax of scores linear in theta."""

    def coefficients(self, params: np.ndarray, n_cat: int) -> tuple[np.ndarray, np.ndarray]:
        """alpha (n, K) and gamma (n, K) of the scores z_k = alpha_k theta + gamma_k."""
        raise NotImplementedError

    def coefficient_derivatives(self, params: np.ndarray, n_cat: int) -> tuple[
            np.ndarray, np.ndarray, np.ndarray | None, np.ndarray | None]:
        """dalpha, dgamma (n, K, p) and d2alpha, d2gamma (broadcasting to (n, K, p, p), None where zero)."""
        raise NotImplementedError

    def log_prob(self, params: np.ndarray, n_cat: int, theta: np.ndarray) -> np.ndarray:
        alpha, gamma = self.coefficients(as_params(self, params, n_cat), n_cat)
        return softmax_log_prob(alpha, gamma, theta)

    def closed_form(self, params: np.ndarray, n_cat: int) -> tuple[int, np.ndarray]:
        alpha, gamma = self.coefficients(as_params(self, params, n_cat), n_cat)
        return 2, np.concatenate([alpha, gamma], axis=1).astype(np.float64)

    def param_derivatives(self, params: np.ndarray, n_cat: int,
                          theta: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        params = as_params(self, params, n_cat)
        alpha, gamma = self.coefficients(params, n_cat)
        dalpha, dgamma, d2alpha, d2gamma = self.coefficient_derivatives(params, n_cat)
        return softmax_param_derivatives(alpha, gamma, dalpha, dgamma, d2alpha, d2gamma, theta)

    def theta_derivatives(self, params: np.ndarray, n_cat: int,
                          theta: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        alpha, gamma = self.coefficients(as_params(self, params, n_cat), n_cat)
        return softmax_theta_derivatives(alpha, gamma, np.asarray(theta, dtype=np.float64).reshape(-1))
