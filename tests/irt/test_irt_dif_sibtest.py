"""SIBTEST's regression correction, its size classes and 64-bit matching scores, against written-out computations."""

import math
import tracemalloc

import numpy as np
import pytest

import korvane_irt as irt
from korvane_irt.dif import _size_class


def scaled_scores(x, item):
    """Rest score over the other items, scaled exactly for skipped items (Python integers, halves up)."""
    cols = [k for k in range(x.shape[1]) if k != item]
    top = [max(int(max((v for v in x[:, k] if v >= 0), default=0)), 1) for k in cols]
    full = sum(top)
    out, usable = [], []
    for row in x:
        if row[item] < 0:
            out.append(0)
            usable.append(False)
            continue
        total = sum(int(row[k]) for k in cols if row[k] >= 0)
        reached = sum(t for k, t in zip(cols, top) if row[k] >= 0)
        if reached == 0:
            out.append(0)
            usable.append(False)
            continue
        out.append(total if reached == full else (2 * total * full + reached) // (2 * reached))
        usable.append(True)
    return out, np.array(usable)


def alpha_pairwise(x, rows, cols):
    """Coefficient alpha of the sum over ``cols`` from the pairwise-available covariances of ``rows``."""
    cov = np.zeros((len(cols), len(cols)))
    for a, k in enumerate(cols):
        for b, m in enumerate(cols):
            both = rows & (x[:, k] >= 0) & (x[:, m] >= 0)
            u, v = x[both, k].astype(float), x[both, m].astype(float)
            cov[a, b] = np.sum((u - u.mean()) * (v - v.mean())) / (both.sum() - 1)
    n = len(cols)
    return n / (n - 1) * (1 - np.trace(cov) / cov.sum())


def textbook_sibtest(y, score, focal, rho):
    """Shealy-Stout corrected beta written out level by level, and its SE by a numerical gradient.

    Levels with at least two persons of each group are used, weighted 2 nR nF / (nR + nF); each group's
    mean at level k moves along the line through its neighbouring levels' means (levels where the group
    has at least two persons; k itself at an end) to the common estimated true score.
    """
    levels = sorted(set(score))
    groups = {}
    for g, mask in ((0, ~focal), (1, focal)):
        per = {k: [float(v) for v, s, m in zip(y, score, mask) if m and s == k] for k in levels}
        xbar = np.mean([s for s, m in zip(score, mask) if m])
        groups[g] = dict(per=per, xbar=xbar)
    used = [k for k in levels if len(groups[0]["per"][k]) >= 2 and len(groups[1]["per"][k]) >= 2]

    def true_score(g, k):
        return groups[g]["xbar"] + rho[g] * (k - groups[g]["xbar"])

    def beta_of(means):
        total = weight = 0.0
        for k in used:
            adjusted = []
            for g in (0, 1):
                occ = [s for s in levels if len(groups[g]["per"][s]) >= 2]
                i = occ.index(k)
                lo, hi = occ[max(i - 1, 0)], occ[min(i + 1, len(occ) - 1)]
                common = (true_score(0, k) + true_score(1, k)) / 2
                slope = (means[g][hi] - means[g][lo]) / (true_score(g, hi) - true_score(g, lo))
                adjusted.append(means[g][k] + slope * (common - true_score(g, k)))
            nr, nf = len(groups[0]["per"][k]), len(groups[1]["per"][k])
            w = 2 * nr * nf / (nr + nf)
            total += w * (adjusted[0] - adjusted[1])
            weight += w
        return total / weight

    means = {g: {k: float(np.mean(v)) if v else 0.0 for k, v in groups[g]["per"].items()} for g in (0, 1)}
    beta = beta_of(means)
    var = 0.0
    for g in (0, 1):
        for k, v in groups[g]["per"].items():
            if len(v) < 2:
                continue
            bumped = {h: dict(means[h]) for h in (0, 1)}
            bumped[g][k] += 1e-4
            grad = (beta_of(bumped) - beta) / 1e-4
            var += grad * grad * np.var(v, ddof=1) / len(v)
    return beta, math.sqrt(var)


def simulate(seed, n, n_items, focal_mean, categories=2, missing=0.0, scale=1):
    rng = np.random.default_rng(seed)
    a = rng.uniform(0.8, 1.8, n_items)
    b = rng.normal(0.0, 0.8, n_items)
    focal = rng.random(n) < 0.4
    theta = rng.normal(size=n) + np.where(focal, focal_mean, 0.0)
    steps = np.linspace(-0.7, 0.7, categories - 1) if categories > 2 else np.zeros(1)
    x = np.zeros((n, n_items), dtype=np.int64)
    u = rng.random((n, n_items))
    for s in steps:
        x += u < 1 / (1 + np.exp(-a * (theta[:, None] - b - s)))
    x = x * scale
    if missing:
        x[rng.random(x.shape) < missing] = -1
    return x, focal


@pytest.mark.parametrize(
    "categories, missing",
    [(2, 0.0), (2, 0.1), (3, 0.0), (4, 0.08)],
    ids=["0/1", "0/1-missing", "0-2", "0-3-missing"],
)
def test_corrected_beta_and_se_equal_the_written_out_computation(categories, missing):
    x, focal = simulate(3, 700, 6, -0.8, categories, missing)
    data = np.where(x >= 0, x, np.nan)
    groups = np.where(focal, "f", "r")
    result = irt.dif(data, groups, reference="r")
    assert result.regression_correction
    for j in range(6):
        score, usable = scaled_scores(x, j)
        score = np.array(score)[usable]
        cols = [k for k in range(6) if k != j]
        rho = (alpha_pairwise(x, ~focal, cols), alpha_pairwise(x, focal, cols))
        beta, se = textbook_sibtest(x[usable, j], score, focal[usable], rho)
        assert result.beta[j] == pytest.approx(beta, rel=1e-9, abs=1e-12)
        assert result.se[j] == pytest.approx(se, rel=1e-4)
        assert result.z[j] == pytest.approx(result.beta[j] / result.se[j], rel=1e-12)
        assert result.p[j] == pytest.approx(math.erfc(abs(result.z[j]) / math.sqrt(2)), rel=1e-9)
    # the uncorrected statistic differs: the correction moves every level's means
    plain = irt.dif(data, groups, reference="r", regression_correction=False)
    assert not np.allclose(plain.beta, result.beta)


@pytest.mark.parametrize(
    "beta, p, score_range, expected",
    [
        (0.05, 1e-6, 1, "A"),  # below 0.059
        (0.07, 1e-6, 1, "B"),
        (0.09, 1e-6, 1, "C"),
        (0.09, 0.12, 1, "A"),  # large but not significant
        (-0.2, 0.049, 1, "C"),
        (0.1, 1e-6, 2, "A"),  # on a 0-2 item the bounds are 0.118 and 0.176
        (0.15, 1e-6, 2, "B"),
        (-0.18, 1e-6, 2, "C"),
        (0.3, 0.2, 4, "A"),
        (float("nan"), float("nan"), 1, ""),
    ],
)
def test_size_classes_scale_with_the_score_range_and_need_significance(beta, p, score_range, expected):
    got = _size_class(np.array([beta]), np.array([p]), np.array([float(score_range)]), 0.05)
    assert got[0] == expected


def test_items_scored_0_to_2_without_dif_are_not_labelled_large():
    # the questionnaire case: many 0-2 items, no DIF, groups of different ability; the 0/1 bounds labelled
    # most of them "C" whether or not the test was significant
    x, focal = simulate(8, 1500, 12, -0.5, categories=3)
    result = irt.dif(x, focal)
    assert (result.score_range == 2).all()
    assert np.sum(result.size == "C") <= 1 and (result.size[~result.flag] == "A").all()
    assert "0.059 R and 0.088 R" in repr(result) and "only when p < 0.05" in repr(result)


def exact_uncorrected(x, focal, item):
    """Uncorrected beta from Python integers: level differences weighted 2 nR nF / (nR + nF)."""
    score, usable = scaled_scores(x, item)
    by_level = {}
    for s, y, f, u in zip(score, x[:, item], focal, usable):
        if u:
            by_level.setdefault(s, ([], []))[int(f)].append(int(y))
    num = den = 0.0
    for ref, foc in by_level.values():
        if ref and foc:
            w = 2 * len(ref) * len(foc) / (len(ref) + len(foc))
            num += w * (sum(ref) / len(ref) - sum(foc) / len(foc))
            den += w
    return num / den


def test_matching_scores_of_large_codes_with_missing_answers_are_64_bit():
    # codes up to 2**31 - 1: sums of a few items pass 2**31 and wrapped when cast to 32 bits
    x, focal = simulate(5, 600, 5, -0.3, categories=3, missing=0.1)
    big = np.where(x >= 0, x * (2**30 - 1), -1)
    data = np.where(big >= 0, big, np.nan)
    plain = irt.dif(data, focal, regression_correction=False)
    for j in range(5):
        assert plain.beta[j] == pytest.approx(exact_uncorrected(big, focal, j), rel=1e-9)
    corrected = irt.dif(data, focal)
    small = irt.dif(np.where(x >= 0, x, np.nan), focal)
    # the scaled scores round differently, so the levels (and betas) differ a little, but never wildly
    np.testing.assert_allclose(corrected.beta / (2**30 - 1), small.beta, atol=3 * np.max(small.se))
    assert np.isfinite(corrected.se).all()


@pytest.mark.parametrize("correction", [True, False])
def test_large_codes_scale_beta_and_keep_memory_small(correction):
    # complete answers: codes times c give the same levels, so beta is c times beta, z unchanged
    x, focal = simulate(6, 800, 6, -0.5, categories=3)
    c = 250_000_000
    tracemalloc.start()
    big = irt.dif(x * c, focal, regression_correction=correction)
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    small = irt.dif(x, focal, regression_correction=correction)
    np.testing.assert_allclose(big.beta, c * small.beta, rtol=1e-9)
    np.testing.assert_allclose(big.z, small.z, rtol=1e-9)
    assert list(big.size) == list(small.size)
    assert peak < 50 << 20
