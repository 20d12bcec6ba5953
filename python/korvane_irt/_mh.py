"""Mantel-Haenszel DIF (0/1 items) and Mantel's test with the standardized mean difference (polytomous items).

Persons are matched on a score over the matching items: by default the
total score, which includes the studied item (Holland and Thayer, 1988), or
the rest score over the other matching items.  A person who skipped some
matching items is matched on the score of the answered ones scaled to the
full set: round(sum of answered scores x full maximum / answered maximum),
computed exactly in integers (halves round up).  For persons who answered
every matching item that is their plain score; the scaling keeps everyone
else in the analysis.  Persons who answered no matching item, or not the
studied item, are left out of that item's analysis.

The strata are the distinct matching scores that occur, so memory and time
follow the number of persons, never the size of the codes.
"""

from __future__ import annotations

import math
from typing import Callable

import numpy as np

from ._distributions import chi2_sf, normal_sf

__all__ = ["matching_scorer", "matching_scores", "strata", "mantel_haenszel", "mantel_polytomous", "ets_class",
           "ets_class_polytomous"]

# ln(alpha) to the ETS delta scale
DELTA = -2.35


def _scaled(total: np.ndarray, reached: np.ndarray, full: int) -> np.ndarray:
    """round(total * full / reached), halves up, exactly (int64 where it cannot overflow, else Python ints)."""
    if total.size == 0:
        return total.astype(np.int64)
    if 2 * int(total.max()) * full + int(reached.max()) < 2**62:
        scaled: np.ndarray = (2 * total * full + reached) // (2 * reached)
        return scaled
    big = [(2 * int(t) * full + int(r)) // (2 * int(r)) for t, r in zip(total, reached)]
    return np.array(big, dtype=np.int64)


def matching_scorer(x: np.ndarray, matching: np.ndarray) -> Callable[[int, bool], tuple[np.ndarray, np.ndarray]]:
    """A function (item, include_item) -> (score, usable) over the matching items, for every studied item.

    ``x`` holds item scores from 0 (int64), negative = missing.  The
    matching items are ``matching`` without the studied item (rest score) or
    with it (``include_item``: total score).  Scores are 64-bit integer sums;
    a person with skipped matching items gets the answered score scaled to
    the full set.  ``usable``: the person answered the studied item and some
    matching item.  The sums over ``matching`` are formed once, and each item
    adds or removes its own share, so a screen of J items costs O(N J).
    """
    matching = np.unique(np.asarray(matching, dtype=np.int64))
    top_all = np.maximum(x.max(axis=0, initial=0), 1).astype(np.int64)
    answered_all = x >= 0
    sub = x[:, matching]
    answered = answered_all[:, matching]
    base_score = np.where(answered, sub, 0).sum(axis=1, dtype=np.int64)
    base_reached = (answered * top_all[matching]).sum(axis=1, dtype=np.int64)
    base_count = answered.sum(axis=1, dtype=np.int64)
    base_full = int(top_all[matching].sum())
    inside = np.zeros(x.shape[1], dtype=bool)
    inside[matching] = True

    def scores(item: int, include_item: bool = False) -> tuple[np.ndarray, np.ndarray]:
        own = answered_all[:, item]
        sign = 0 if include_item == bool(inside[item]) else (1 if include_item else -1)
        score = base_score + sign * np.where(own, x[:, item], 0)
        reached = base_reached + sign * own * top_all[item]
        count = base_count + sign * own
        full = base_full + sign * int(top_all[item])
        n_items = matching.size + sign
        usable = (reached > 0) & own
        partial = usable & (count < n_items)
        if partial.any():
            score[partial] = _scaled(score[partial], reached[partial], full)
        return np.where(usable, score, 0), usable

    return scores


def matching_scores(x: np.ndarray, item: int, matching: np.ndarray,
                    include_item: bool = False) -> tuple[np.ndarray, np.ndarray]:
    """(score, usable) of every person for studying ``item``; see :func:`matching_scorer`."""
    return matching_scorer(x, matching)(item, include_item)


def strata(score: np.ndarray) -> tuple[np.ndarray, int]:
    """Stratum index 0..K-1 of every person (K distinct scores, in increasing order) and K."""
    values, index = np.unique(score, return_inverse=True)
    return index.reshape(-1), int(values.size)


def mantel_haenszel(y: np.ndarray, focal: np.ndarray, score: np.ndarray) -> dict[str, float]:
    """MH common odds ratio, D-DIF (ETS delta), its SE, the continuity-corrected chi-square and p.

    ``y`` 0/1 answers, ``focal`` True for the focal group, ``score`` the
    matching scores (any int64 values); all of the persons in the analysis.
    The chi-square is (|sum(A - E)| - 1/2)^2 / sum Var(A), with the 1/2 only
    when |sum(A - E)| >= 1/2.  The odds ratio is
    reference over focal: above 1 (D-DIF below 0) the item favours the
    reference group.  The variance of ln(alpha) is Robins, Breslow and
    Greenland's (1986).
    """
    level, size = strata(score)
    ref = ~focal

    def count(mask: np.ndarray) -> np.ndarray:
        return np.bincount(level[mask], minlength=size).astype(np.float64)

    A = count(ref & (y == 1))
    B = count(ref & (y == 0))
    C = count(focal & (y == 1))
    D = count(focal & (y == 0))
    T = A + B + C + D
    nr, nf, m1, m0 = A + B, C + D, A + C, B + D
    use = (nr > 0) & (nf > 0)
    A, B, C, D, T, nr, nf, m1, m0 = (v[use] for v in (A, B, C, D, T, nr, nf, m1, m0))
    R = A * D / T
    S = B * C / T
    sR, sS = R.sum(), S.sum()
    out = {"odds_ratio": math.nan, "d_dif": math.nan, "se": math.nan, "chi2": math.nan, "p": math.nan}
    if T.size == 0:
        return out
    big = T > 1
    var_a = float(np.sum(nr[big] * nf[big] * m1[big] * m0[big] / (T[big] ** 2 * (T[big] - 1.0))))
    if var_a > 0:
        # the continuity correction of 1/2 applies only when |sum(A - E)| reaches it (as in R's
        # mantelhaen.test); below, subtracting it would turn every small deviation into chi2 = 0
        dev = abs(float(A.sum() - np.sum(nr * m1 / T)))
        chi2 = (dev - (0.5 if dev >= 0.5 else 0.0)) ** 2 / var_a
        out["chi2"], out["p"] = chi2, chi2_sf(chi2, 1.0)
    if sR > 0 and sS > 0:
        alpha = sR / sS
        Pp, Q = (A + D) / T, (B + C) / T
        var_log = (np.sum(Pp * R) / (2 * sR * sR) + np.sum(Pp * S + Q * R) / (2 * sR * sS)
                   + np.sum(Q * S) / (2 * sS * sS))
        out["odds_ratio"] = alpha
        out["d_dif"] = DELTA * math.log(alpha)
        out["se"] = abs(DELTA) * math.sqrt(var_log)
    elif sR > 0 or sS > 0:
        out["odds_ratio"] = math.inf if sS == 0 else 0.0
    return out


def mantel_polytomous(y: np.ndarray, focal: np.ndarray, score: np.ndarray) -> dict[str, float]:
    """Mantel's (1963) chi-square for an ordered item score, and the standardized mean difference.

    Per stratum k the sum of the reference group's scores F_k has
    E = n_R sum(y) / T and Var = n_R n_F (T sum(y^2) - sum(y)^2) / (T^2 (T - 1));
    chi2 = (sum F - sum E)^2 / sum Var on 1 df.  SMD = sum_k (n_Fk / n_F)
    (mean_F,k - mean_R,k) over the strata with both groups (Dorans and
    Schmitt): negative when the focal group scores lower than matched
    reference persons.  ``esd`` is SMD over the item's standard deviation.
    """
    level, size = strata(score)
    ref = ~focal
    yf = y.astype(np.float64)

    def total(mask: np.ndarray, v: np.ndarray | None = None) -> np.ndarray:
        return np.bincount(level[mask], weights=None if v is None else v[mask], minlength=size).astype(np.float64)

    nr, nf = total(ref), total(focal)
    sr, sf = total(ref, yf), total(focal, yf)
    qr, qf = total(ref, yf * yf), total(focal, yf * yf)
    use = (nr > 0) & (nf > 0)
    nr, nf, sr, sf, qr, qf = (v[use] for v in (nr, nf, sr, sf, qr, qf))
    out = {"chi2": math.nan, "p": math.nan, "smd": math.nan, "esd": math.nan}
    if nr.size == 0:
        return out
    T = nr + nf
    sy, sq = sr + sf, qr + qf
    big = T > 1
    var = float(np.sum(nr[big] * nf[big] * (T[big] * sq[big] - sy[big] ** 2) / (T[big] ** 2 * (T[big] - 1.0))))
    dev = float(sr.sum() - np.sum(nr * sy / T))
    if var > 0:
        out["chi2"] = dev * dev / var
        out["p"] = chi2_sf(out["chi2"], 1.0)
    smd = float(np.sum(nf / nf.sum() * (sf / nf - sr / nr)))
    out["smd"] = smd
    sd = float(np.std(yf))
    out["esd"] = smd / sd if sd > 0 else math.nan
    return out


def ets_class(d_dif: float, se: float, p: float) -> str:
    """ETS A/B/C of a 0/1 item: A when |D| < 1 or D is not significant (p >= .05); C when |D| >= 1.5 and
    |D| is significantly above 1 (one-sided .05: (|D| - 1) / SE > 1.645); B otherwise."""
    if not np.isfinite(d_dif):
        return ""
    size = abs(d_dif)
    if size < 1.0 or not (p < 0.05):
        return "A"
    if size >= 1.5 and np.isfinite(se) and se > 0 and normal_sf((size - 1.0) / se) < 0.05:
        return "C"
    return "B"


def ets_class_polytomous(esd: float, p: float) -> str:
    """ETS class of a polytomous item from SMD / SD: A when p >= .05 or |ESD| <= .17, C when p < .05 and
    |ESD| > .25, B otherwise (the AA/BB/CC rules, written with one letter)."""
    if not np.isfinite(esd):
        return ""
    if not (p < 0.05) or abs(esd) <= 0.17:
        return "A"
    if abs(esd) > 0.25:
        return "C"
    return "B"
