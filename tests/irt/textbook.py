"""Textbook formulas the analysis-package tests check against, written out once."""

from __future__ import annotations

import numpy as np


def sig(z):
    """The logistic function 1 / (1 + e^-z)."""
    return 1.0 / (1.0 + np.exp(-z))


def slope_intercept_probabilities(family, p, t):
    """(K, T) category probabilities of one item in the slope-intercept form the models keep.

    1PL/2PL: p = (a, d), P(1) = sig(a t + d); 3PL: p = (a, d, logit c);
    graded: p = (a, d1, ..., d(K-1)), P(X >= k) = sig(a t + d_k);
    GPCM: p = (a, c1, ..., c(K-1)), category k's score a k t + c_k.
    """
    t = np.asarray(t, dtype=np.float64)
    if family == "graded":
        star = np.vstack([np.ones_like(t)] + [sig(p[0] * t + d) for d in p[1:]] + [np.zeros_like(t)])
        return star[:-1] - star[1:]
    if family == "gpcm":
        z = np.vstack([np.zeros_like(t)] + [p[0] * (k + 1) * t + c for k, c in enumerate(p[1:])])
        e = np.exp(z - z.max(axis=0))
        return e / e.sum(axis=0)
    if family in ("1pl", "2pl"):
        q = sig(p[0] * t + p[1])
    elif family == "3pl":
        q = sig(p[2]) + (1.0 - sig(p[2])) * sig(p[0] * t + p[1])
    else:
        raise AssertionError(family)
    return np.vstack([1.0 - q, q])


def fd_covariance(f, x, h=1e-4):
    """Inverse of minus the central-difference Hessian of f at x."""
    k = x.size
    H = np.empty((k, k))
    for i in range(k):
        for j in range(i, k):
            def at(si, sj):
                y = x.copy()
                y[i] += si * h
                y[j] += sj * h
                return f(y)
            H[i, j] = H[j, i] = (at(1, 1) - at(1, -1) - at(-1, 1) + at(-1, -1)) / (4 * h * h)
    return np.linalg.inv(-H)
