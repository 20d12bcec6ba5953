"""Tail probabilities of the chi-square (central and noncentral) and normal distributions.

Written out here so that the package needs only NumPy at run time: the
regularized incomplete gamma function by its power series below a + 1 and by
Lentz's continued fraction above (Numerical Recipes, section 6.2), the
noncentral chi-square as the Poisson mixture of central ones.
"""

from __future__ import annotations

import math

import numpy as np

__all__ = ["gamma_p", "gamma_q", "chi2_sf", "chi2_cdf", "normal_sf", "ncx2_cdf", "rmsea_interval"]

_EPS = 1e-15
_TINY = 1e-300


def _series(a: float, x: float) -> float:
    """P(a, x) by the series e^-x x^a / Gamma(a + 1) sum_n x^n / ((a + 1) ... (a + n))."""
    term = 1.0 / a
    total = term
    ap = a
    for _ in range(100000):
        ap += 1.0
        term *= x / ap
        total += term
        if abs(term) < abs(total) * _EPS:
            break
    return total * math.exp(-x + a * math.log(x) - math.lgamma(a))


def _continued_fraction(a: float, x: float) -> float:
    """Q(a, x) by the continued fraction of Gamma(a, x), evaluated with the modified Lentz method."""
    b = x + 1.0 - a
    c = 1.0 / _TINY
    d = 1.0 / b
    h = d
    for i in range(1, 100000):
        an = -i * (i - a)
        b += 2.0
        d = an * d + b
        if abs(d) < _TINY:
            d = _TINY
        c = b + an / c
        if abs(c) < _TINY:
            c = _TINY
        d = 1.0 / d
        delta = d * c
        h *= delta
        if abs(delta - 1.0) < _EPS:
            break
    return math.exp(-x + a * math.log(x) - math.lgamma(a)) * h


def gamma_p(a: float, x: float) -> float:
    """Regularized lower incomplete gamma function P(a, x), a > 0."""
    if x <= 0.0:
        return 0.0
    if math.isinf(x):
        return 1.0
    if x < a + 1.0:
        return min(_series(a, x), 1.0)
    return max(1.0 - _continued_fraction(a, x), 0.0)


def gamma_q(a: float, x: float) -> float:
    """Regularized upper incomplete gamma function Q(a, x) = 1 - P(a, x), accurate in the far tail."""
    if x <= 0.0:
        return 1.0
    if math.isinf(x):
        return 0.0
    if x < a + 1.0:
        return max(1.0 - _series(a, x), 0.0)
    return min(_continued_fraction(a, x), 1.0)


def chi2_sf(x: float, df: float) -> float:
    """P(X > x) for X ~ chi-square(df); NaN when x or df is NaN or df <= 0."""
    if not (np.isfinite(df) and df > 0) or math.isnan(x):
        return float("nan")
    return gamma_q(0.5 * df, 0.5 * max(x, 0.0))


def chi2_cdf(x: float, df: float) -> float:
    """P(X <= x) for X ~ chi-square(df)."""
    if not (np.isfinite(df) and df > 0) or math.isnan(x):
        return float("nan")
    return gamma_p(0.5 * df, 0.5 * max(x, 0.0))


def normal_sf(z: float) -> float:
    """P(Z > z) for a standard normal Z."""
    return 0.5 * math.erfc(z / math.sqrt(2.0))


def ncx2_cdf(x: float, df: float, lam: float) -> float:
    """P(X <= x) for a noncentral chi-square with ``df`` degrees of freedom and noncentrality ``lam``.

    sum_i Poisson(i; lam / 2) P(df / 2 + i, x / 2), summed outwards from the
    Poisson mode until the terms no longer change the total.  P(a, y) is
    evaluated once, at the mode, and carried to the neighbouring i by
    P(a + 1, y) = P(a, y) - y^a e^-y / Gamma(a + 1).
    """
    if lam <= 0.0:
        return chi2_cdf(x, df)
    if x <= 0.0:
        return 0.0
    half, y, a0 = 0.5 * lam, 0.5 * x, 0.5 * df
    mode = int(half)
    log_y = math.log(y)

    def log_pois(i: int) -> float:
        return -half + i * math.log(half) - math.lgamma(i + 1.0)

    def step(a: float) -> float:  # y^a e^-y / Gamma(a + 1)
        return math.exp(a * log_y - y - math.lgamma(a + 1.0))

    p_mode = gamma_p(a0 + mode, y)
    total = math.exp(log_pois(mode)) * p_mode
    p = p_mode
    i = mode
    while True:
        p = max(p - step(a0 + i), 0.0)
        i += 1
        t = math.exp(log_pois(i)) * p
        total += t
        if (t < 1e-16 * max(total, 1e-300) and i > half + 10) or p == 0.0:
            break
    p = p_mode
    i = mode
    while i > 0:
        i -= 1
        p = min(p + step(a0 + i), 1.0)
        t = math.exp(log_pois(i)) * p
        total += t
        if t < 1e-16 * max(total, 1e-300) and i < half - 10:
            break
    return min(total, 1.0)


def _noncentrality(x: float, df: float, target: float) -> float:
    """lam >= 0 with ncx2_cdf(x, df, lam) = target (0 when even lam = 0 gives less)."""
    if ncx2_cdf(x, df, 0.0) <= target:
        return 0.0
    lo, hi = 0.0, max(x, 1.0)
    while ncx2_cdf(x, df, hi) > target:
        lo, hi = hi, 2.0 * hi
    for _ in range(200):
        mid = 0.5 * (lo + hi)
        if ncx2_cdf(x, df, mid) > target:
            lo = mid
        else:
            hi = mid
        if hi - lo < 1e-10 * max(1.0, hi):
            break
    return 0.5 * (lo + hi)


def rmsea_interval(statistic: float, df: float, n: float, level: float = 0.90) -> tuple[float, float]:
    """The two-sided ``level`` interval of the RMSEA from the noncentral chi-square of the statistic.

    The bounds are sqrt(lam / (n df)) for the noncentralities lam at which the
    observed statistic is the upper and the lower (1 - level) / 2 quantile.
    """
    if not (np.isfinite(statistic) and df > 0 and n > 0):
        return float("nan"), float("nan")
    tail = 0.5 * (1.0 - level)
    lam_lo = _noncentrality(statistic, df, 1.0 - tail)
    lam_hi = _noncentrality(statistic, df, tail)
    return math.sqrt(lam_lo / (n * df)), math.sqrt(lam_hi / (n * df))
