"""Reports and pictures of simulated adaptive tests, checked against computations written out here."""

import re
from collections import Counter
from itertools import combinations

import numpy as np
import pytest

from korvane_irt import _cat_report as rep
from korvane_irt.errors import ParameterError


def random_design(seed, n_runs, bank_size, max_len, min_len=0):
    """Runs of random length, each with distinct random items, padded with -1."""
    rng = np.random.default_rng(seed)
    out = np.full((n_runs, max_len), -1, dtype=np.int32)
    lengths = rng.integers(min_len, max_len + 1, size=n_runs)
    for i, length in enumerate(lengths):
        # a skewed choice so that some items are popular and some never used
        p = rng.dirichlet(np.full(bank_size, 0.5))
        out[i, :length] = rng.choice(bank_size, size=length, replace=False, p=p)
    return out, lengths


def item_sets(administered):
    return [{int(j) for j in row if j >= 0} for row in administered]


def column(table, name):
    return np.asarray(table[name])


DESIGNS = [
    # seed, runs, bank, longest, shortest
    (1, 2, 5, 3, 0),
    (2, 7, 10, 6, 1),
    (3, 40, 25, 12, 3),
    (4, 60, 8, 8, 8),
    (5, 25, 30, 10, 0),
]


# ----------------------------------------------------------------------------
# exposure and overlap
# ----------------------------------------------------------------------------


@pytest.mark.parametrize("seed, n_runs, bank, longest, shortest", DESIGNS)
def test_exposure_rates_count_the_runs_given_each_item(seed, n_runs, bank, longest, shortest):
    administered, lengths = random_design(seed, n_runs, bank, longest, shortest)
    expected = np.zeros(bank)
    for run in item_sets(administered):
        for j in run:
            expected[j] += 1.0 / n_runs
    rates = rep.exposure_rates(administered, bank)
    np.testing.assert_allclose(rates, expected, rtol=1e-13, atol=1e-15)
    assert rates.sum() == pytest.approx(lengths.mean(), rel=1e-13)


@pytest.mark.parametrize("seed, n_runs, bank, longest, shortest", DESIGNS)
def test_overlap_equals_shared_items_over_mean_length_summed_over_all_pairs(seed, n_runs, bank, longest, shortest):
    administered, _ = random_design(seed, n_runs, bank, longest, shortest)
    sets = item_sets(administered)
    shared = sum(len(a & b) for a, b in combinations(sets, 2))
    mean_length = sum((len(a) + len(b)) / 2 for a, b in combinations(sets, 2))
    assert rep.overlap_rate(administered, bank) == pytest.approx(shared / mean_length, rel=1e-12)


@pytest.mark.parametrize("seed, n_runs, bank, length", [(11, 2, 6, 3), (12, 30, 20, 5), (13, 200, 50, 10)])
def test_overlap_of_fixed_length_tests_follows_the_rate_formula(seed, n_runs, bank, length):
    administered, _ = random_design(seed, n_runs, bank, length, length)
    r = rep.exposure_rates(administered, bank)
    closed = n_runs * np.sum(r**2) / ((n_runs - 1) * length) - 1.0 / (n_runs - 1)
    assert rep.overlap_rate(administered, bank) == pytest.approx(closed, rel=1e-12)
    # and through the evenness index: sum r^2 = chi2 * L / J + L^2 / J
    chi2 = rep.exposure_summary(r)["chi_square"]
    via_chi2 = n_runs / (n_runs - 1) * (chi2 / bank + length / bank) - 1.0 / (n_runs - 1)
    assert rep.overlap_rate(administered, bank) == pytest.approx(via_chi2, rel=1e-12)


SAME = np.array([[0, 1, 2], [2, 0, 1], [1, 2, 0]])
DISJOINT = np.array([[0, 1, -1], [2, 3, 4], [5, -1, -1]])


@pytest.mark.parametrize(
    "administered, bank, expected",
    [
        (SAME, 3, 1.0),  # every test holds the same items
        (DISJOINT, 6, 0.0),  # no two tests share an item
        (np.array([[0, 1, -1], [0, 2, 3]]), 4, 1 / 2.5),  # one shared item, mean length 2.5
        (np.array([[0, 1, 2]]), 3, np.nan),  # one run: no pair
        (np.full((4, 3), -1), 3, np.nan),  # nothing given
        (np.zeros((0, 3), dtype=int), 3, np.nan),  # no runs
    ],
)
def test_overlap_at_its_limits(administered, bank, expected):
    got = rep.overlap_rate(administered, bank)
    if np.isnan(expected):
        assert np.isnan(got)
    else:
        assert got == pytest.approx(expected, abs=1e-15)


def test_exposure_rates_of_no_runs_are_nan():
    rates = rep.exposure_rates(np.zeros((0, 4), dtype=np.int32), 4)
    assert rates.shape == (4,) and np.isnan(rates).all()


@pytest.mark.parametrize(
    "administered, bank, message",
    [
        (np.array([[0, 5]]), 5, "outside 0..4"),
        (np.array([[0, -2]]), 5, "outside 0..4"),
        (np.array([[0, -1, 2]]), 5, "after a -1"),
        (np.array([[1, 3, 1]]), 5, "twice"),
        (np.array([[0.0, 1.0]]), 5, "integer"),
        (np.array([0, 1]), 5, "2-D"),
        (np.array([[0, 1]]), 0, "bank_size"),
    ],
)
def test_administered_items_are_checked(administered, bank, message):
    for fn in (rep.exposure_rates, rep.overlap_rate):
        with pytest.raises(ParameterError, match=message):
            fn(administered, bank)


@pytest.mark.parametrize(
    "rates, limit, expected",
    [
        # mean length 1, even rate 1/4: chi2 = 4 * (1/4)^2 / (1/4) = 1
        ([0.5, 0.5, 0.0, 0.0], 0.4, {"max_rate": 0.5, "mean_length": 1.0, "share_unused": 0.5, "share_over": 0.5, "chi_square": 1.0}),
        ([0.3, 0.3, 0.3], None, {"max_rate": 0.3, "mean_length": 0.9, "share_unused": 0.0, "share_over": np.nan, "chi_square": 0.0}),
        # the same 2 items in every test of a bank of 5: the largest index, J - L = 3
        ([1, 1, 0, 0, 0], 0.25, {"max_rate": 1.0, "mean_length": 2.0, "share_unused": 0.6, "share_over": 0.4, "chi_square": 3.0}),
        ([0.0, 0.0], 0.5, {"max_rate": 0.0, "mean_length": 0.0, "share_unused": 1.0, "share_over": 0.0, "chi_square": np.nan}),
        # a rate on the limit is not above it
        ([0.25, 0.1, 0.3], 0.25, {"max_rate": 0.3, "mean_length": 0.65, "share_unused": 0.0, "share_over": 1 / 3,
                                      "chi_square": sum((r - 0.65 / 3) ** 2 for r in (0.25, 0.1, 0.3)) / (0.65 / 3)}),
    ],
)
def test_exposure_summary_of_hand_made_rates(rates, limit, expected):
    got = rep.exposure_summary(np.array(rates, dtype=float), max_exposure=limit)
    assert set(got) == set(expected)
    for key, value in expected.items():
        if np.isnan(value):
            assert np.isnan(got[key]), key
        else:
            assert got[key] == pytest.approx(value, abs=1e-14), key


@pytest.mark.parametrize(
    "rates, limit, message",
    [([], None, "empty"), ([0.2, 1.2], None, "from 0 to 1"), ([0.2, np.nan], None, "from 0 to 1"),
     ([0.2], 1.5, "max_exposure"), ([0.2], 0.0, "max_exposure")],
)
def test_exposure_summary_rejects_what_is_not_a_rate(rates, limit, message):
    with pytest.raises(ParameterError, match=message):
        rep.exposure_summary(np.array(rates, dtype=float), max_exposure=limit)


@pytest.mark.parametrize(
    "rates, target, n, n_cal, se, m",
    [
        # SE sqrt(0.25 * 0.75 / 2000) = 0.0096825; items at or above 0.25 - 2 SE = 0.230635 are near
        ([0.26, 0.25, 0.2307, 0.2306, 0.1, 0.0], 0.25, 2000, None, (0.1875 / 2000) ** 0.5, 3),
        # a calibration sample adds its own error: sqrt(0.1875 (1/2000 + 1/5000)) = 0.011456
        ([0.26, 0.25, 0.2307, 0.2306, 0.1, 0.0], 0.25, 2000, 5000, (0.1875 * (1 / 2000 + 1 / 5000)) ** 0.5, 4),
        # nothing near the target: one item still stands for the largest rate
        ([0.01, 0.02], 0.5, 100, None, 0.05, 1),
    ],
)
def test_exposure_allowance_against_the_formulas(rates, target, n, n_cal, se, m):
    from statistics import NormalDist

    got = rep.exposure_allowance(np.array(rates), target, n, n_cal)
    assert got["rate_se"] == pytest.approx(se, rel=1e-13)
    assert got["n_near_target"] == m
    assert got["max_bound"] == pytest.approx(target + NormalDist().inv_cdf(0.95 ** (1 / m)) * se, rel=1e-13)
    assert got["max_excess_se"] == pytest.approx((max(rates) - target) / se, rel=1e-13)


@pytest.mark.parametrize("m, target, n", [(1, 0.25, 2000), (30, 0.2, 1000), (120, 0.3, 500)])
def test_the_bound_of_the_largest_rate_holds_its_level_when_every_item_is_at_the_target(m, target, n):
    # m items given with probability exactly `target` to each of n examinees, beside items far below it:
    # the largest rate stays under max_bound in 95% of the designs (within 3 binomial SEs of 400 designs)
    rng = np.random.default_rng(m)
    designs = 400
    inside = 0
    for _ in range(designs):
        rates = np.concatenate([rng.binomial(n, target, m) / n, rng.binomial(n, target / 4, 20) / n])
        inside += rates.max() <= rep.exposure_allowance(rates, target, n)["max_bound"]
    assert abs(inside / designs - 0.95) <= 3 * (0.95 * 0.05 / designs) ** 0.5 + 0.01


def test_exposure_allowance_refuses_what_it_cannot_judge():
    with pytest.raises(ParameterError, match="n_runs"):
        rep.exposure_allowance([0.2], 0.2, 0)
    with pytest.raises(ParameterError, match="max_exposure"):
        rep.exposure_allowance([0.2], 1.5, 10)
    with pytest.raises(ParameterError, match="finite"):
        rep.exposure_allowance([np.nan], 0.2, 10)


# ----------------------------------------------------------------------------
# test length
# ----------------------------------------------------------------------------


@pytest.mark.parametrize("lengths", [[5, 3, 5, 7, 3, 5], [4], list(np.random.default_rng(3).integers(1, 30, 500))])
def test_length_distribution_is_the_share_of_each_length(lengths):
    table = rep.length_distribution(np.array(lengths, dtype=np.int32))
    counts = Counter(int(k) for k in lengths)
    keys = sorted(counts)
    assert column(table, "length").tolist() == keys
    assert column(table, "runs").tolist() == [counts[k] for k in keys]
    np.testing.assert_allclose(column(table, "share"), [counts[k] / len(lengths) for k in keys], rtol=1e-14)
    running = [sum(counts[j] for j in keys if j <= k) / len(lengths) for k in keys]
    np.testing.assert_allclose(column(table, "cumulative"), running, rtol=1e-14)
    assert column(table, "cumulative")[-1] == pytest.approx(1.0, abs=1e-15)


@pytest.mark.parametrize("lengths, message", [([1.5, 2.0], "integer"), ([3, -1], "negative"), ([[1, 2]], "1-D")])
def test_length_distribution_rejects_what_is_not_a_length(lengths, message):
    with pytest.raises(ParameterError, match=message):
        rep.length_distribution(np.array(lengths))


# ----------------------------------------------------------------------------
# groups by ability
# ----------------------------------------------------------------------------


@pytest.mark.parametrize("n_runs, bins", [(100, 10), (57, 4), (30, 1), (12, 12)])
def test_decile_groups_of_distinct_abilities_hold_equal_numbers(n_runs, bins):
    theta = np.random.default_rng(n_runs).normal(size=n_runs)
    groups, n_groups, edges = rep.decile_groups(theta, bins)
    assert n_groups == bins and edges.shape == (bins + 1,)
    sizes = np.bincount(groups, minlength=n_groups)
    assert sizes.max() - sizes.min() <= 1  # n_runs / bins rounded
    # ordering: the rank of a run decides its group
    order = np.argsort(theta)
    assert np.all(np.diff(groups[order]) >= 0)
    assert edges[0] == theta.min() and edges[-1] == theta.max()
    for g in range(n_groups):
        members = theta[groups == g]
        assert members.min() >= edges[g]
        assert members.max() < edges[g + 1] or (g == n_groups - 1 and members.max() == edges[-1])


@pytest.mark.parametrize(
    "theta, bins, expected_groups",
    [
        ([0.0] * 6 + [1.0, 2.0, 3.0, 4.0], 10, None),  # six tied runs fill six deciles' edges
        ([1.5] * 5, 4, [0] * 5),  # one ability: one group
        ([2.0], 10, [0]),
        ([-1.0, -1.0, 1.0, 1.0], 2, [0, 0, 1, 1]),
    ],
)
def test_decile_groups_merge_tied_edges_and_drop_empty_bins(theta, bins, expected_groups):
    theta = np.array(theta)
    groups, n_groups, edges = rep.decile_groups(theta, bins)
    assert np.all(np.bincount(groups, minlength=n_groups) > 0)
    assert groups.max() == n_groups - 1 and edges.size == n_groups + 1
    assert np.all(np.diff(edges) >= 0)
    # tied abilities share a group, and groups rise with ability
    for value in np.unique(theta):
        assert np.unique(groups[theta == value]).size == 1
    assert np.all(np.diff(groups[np.argsort(theta, kind="stable")]) >= 0)
    if expected_groups is not None:
        assert groups.tolist() == expected_groups


@pytest.mark.parametrize("theta, bins, message", [([], 10, "empty"), ([0.0, np.nan], 10, "NaN"), ([0.0], 0, "bins")])
def test_decile_groups_rejects_bad_input(theta, bins, message):
    with pytest.raises(ParameterError, match=message):
        rep.decile_groups(np.array(theta, dtype=float), bins)


def per_group_loop(theta, theta_hat, se, n_items, groups, n_groups, se_target):
    """The conditional table, one group at a time in plain Python."""
    rows = []
    for g in range(n_groups):
        idx = [i for i in range(len(theta)) if groups[i] == g]
        if not idx:
            rows.append({"group_theta": np.nan, "n_runs": 0, "bias": np.nan, "rmse": np.nan, "mean_items": np.nan,
                             "mean_se": np.nan, "n_infinite_se": 0, "share_se_met": np.nan})
            continue
        errs = [theta_hat[i] - theta[i] for i in idx]
        finite = [se[i] for i in idx if np.isfinite(se[i])]
        rows.append({
            "group_theta": sum(theta[i] for i in idx) / len(idx),
            "n_runs": len(idx),
            "bias": sum(errs) / len(idx),
            "rmse": (sum(e * e for e in errs) / len(idx)) ** 0.5,
            "mean_items": sum(int(n_items[i]) for i in idx) / len(idx),
            "mean_se": sum(finite) / len(finite) if finite else np.nan,
            "n_infinite_se": len(idx) - len(finite),
            "share_se_met": np.nan if se_target is None else sum(se[i] <= se_target for i in idx) / len(idx),
        })
    return {key: np.array([row[key] for row in rows], dtype=float) for key in rows[0]}


def simulated_runs(seed, n_runs, n_infinite=0):
    rng = np.random.default_rng(seed)
    theta = rng.normal(size=n_runs)
    theta_hat = theta + rng.normal(0.1, 0.35, size=n_runs)
    se = rng.uniform(0.2, 0.45, size=n_runs)
    se[rng.choice(n_runs, size=n_infinite, replace=False)] = np.inf
    n_items = rng.integers(3, 25, size=n_runs).astype(np.int32)
    return theta, theta_hat, se, n_items


@pytest.mark.parametrize(
    "seed, n_runs, n_groups, n_infinite, se_target, empty",
    [
        (1, 200, 10, 0, 0.3, None),
        (2, 50, 4, 7, 0.35, None),
        (3, 80, 6, 0, None, 3),  # group 3 has no run
        (4, 30, 5, 30, 0.3, 0),  # every SE infinite, group 0 empty
        (5, 1, 1, 0, 0.5, None),  # one run
    ],
)
def test_conditional_table_matches_a_loop_over_groups(seed, n_runs, n_groups, n_infinite, se_target, empty):
    theta, theta_hat, se, n_items = simulated_runs(seed, n_runs, n_infinite)
    if se_target is not None:
        se[::3] = np.where(np.isinf(se[::3]), np.inf, se_target)  # a run on the target meets it
    groups = np.random.default_rng(seed + 100).integers(0, n_groups, size=n_runs)
    if empty is not None:
        groups[groups == empty] = (empty + 1) % n_groups
    got = rep.conditional_table(theta, theta_hat, se, n_items, groups, n_groups, se_target)
    expected = per_group_loop(theta, theta_hat, se, n_items, groups, n_groups, se_target)
    assert list(got) == list(expected)
    for key, values in expected.items():
        assert got[key].shape == (n_groups,)
        np.testing.assert_allclose(got[key], values, rtol=1e-12, atol=1e-14, err_msg=key)
    assert got["n_runs"].dtype == np.int64 and got["n_infinite_se"].dtype == np.int64
    assert not np.isinf(got["mean_se"]).any()


def test_conditional_table_over_decile_groups_covers_every_run():
    theta, theta_hat, se, n_items = simulated_runs(9, 300)
    groups, n_groups, _ = rep.decile_groups(theta)
    got = rep.conditional_table(theta, theta_hat, se, n_items, groups, n_groups, 0.3)
    assert got["n_runs"].sum() == 300 and np.all(np.diff(got["group_theta"]) > 0)
    # the weighted group means give back the overall means
    overall = rep.overall_summary(theta, theta_hat, se, n_items)
    assert np.dot(got["n_runs"], got["bias"]) / 300 == pytest.approx(overall["bias"], rel=1e-12)
    assert np.dot(got["n_runs"], got["mean_items"]) / 300 == pytest.approx(overall["mean_items"], rel=1e-12)


@pytest.mark.parametrize(
    "change, message",
    [
        ({"theta_hat": np.zeros(3)}, "theta_hat has 3"),
        ({"se": np.array([0.3, np.nan, 0.3, 0.3])}, "NaN or negative"),
        ({"se": np.array([0.3, -0.1, 0.3, 0.3])}, "NaN or negative"),
        ({"groups": np.array([0, 1, 2, 0])}, "outside 0..1"),
        ({"groups": np.array([0.0, 1.0, 1.0, 0.0])}, "integer"),
        ({"n_items": np.array([3, 4, 5])}, "n_items has 3"),
        ({"theta": np.array([0.0, np.inf, 1.0, 2.0])}, "theta holds"),
        ({"se_target": -0.3}, "se_target"),
    ],
)
def test_conditional_table_rejects_inconsistent_runs(change, message):
    args = {"theta": np.zeros(4), "theta_hat": np.zeros(4), "se": np.full(4, 0.3), "n_items": np.full(4, 5),
                "groups": np.array([0, 1, 1, 0]), "n_groups": 2, "se_target": 0.3}
    args.update(change)
    with pytest.raises(ParameterError, match=message):
        rep.conditional_table(**args)


# ----------------------------------------------------------------------------
# overall summary
# ----------------------------------------------------------------------------


@pytest.mark.parametrize("seed, n_runs, n_infinite", [(1, 100, 0), (2, 40, 9), (3, 2, 1)])
def test_overall_summary_against_textbook_formulas(seed, n_runs, n_infinite):
    theta, theta_hat, se, n_items = simulated_runs(seed, n_runs, n_infinite)
    got = rep.overall_summary(theta, theta_hat, se, n_items)
    assert got["correlation"] == pytest.approx(np.corrcoef(theta, theta_hat)[0, 1], rel=1e-12)
    assert got["bias"] == pytest.approx(np.mean(theta_hat) - np.mean(theta), rel=1e-10)
    assert got["rmse"] == pytest.approx(np.sqrt(np.mean((theta_hat - theta) ** 2)), rel=1e-12)
    assert got["mean_items"] == pytest.approx(np.mean(n_items), rel=1e-14)
    finite = [s for s in se if s != np.inf]
    assert got["mean_se"] == pytest.approx(sum(finite) / len(finite), rel=1e-12)
    assert got["n_infinite_se"] == n_infinite and got["n_runs"] == n_runs


@pytest.mark.parametrize(
    "theta, theta_hat, se, nan_keys, n_infinite",
    [
        ([0.0, 1.0, 2.0], [0.5, 0.5, 0.5], [0.3, 0.3, 0.3], {"correlation"}, 0),  # constant estimate
        ([1.0, 1.0], [0.0, 2.0], [0.3, 0.3], {"correlation"}, 0),  # constant truth
        ([0.4], [0.1], [0.2], {"correlation"}, 0),  # one run
        ([0.0, 1.0, 2.0], [0.1, 1.2, 1.9], [np.inf] * 3, {"mean_se"}, 3),  # every SE infinite
        ([], [], [], {"correlation", "bias", "rmse", "mean_items", "mean_se"}, 0),
    ],
)
def test_overall_summary_says_what_cannot_be_computed(theta, theta_hat, se, nan_keys, n_infinite):
    got = rep.overall_summary(np.array(theta), np.array(theta_hat), np.array(se), np.full(len(theta), 4))
    assert {key for key, value in got.items() if np.isnan(value)} == nan_keys
    assert got["n_infinite_se"] == n_infinite
    assert not any(np.isinf(value) for value in got.values())


@pytest.mark.parametrize(
    "summary, pieces, absent",
    [
        ({"correlation": 0.9615, "bias": 0.0123, "rmse": 0.2981, "mean_items": 14.3, "mean_se": 0.2907, "n_infinite_se": 3},
         ["r = 0.962", "bias +0.012", "RMSE 0.298", "mean length 14.30", "mean SE 0.291", "3 runs with infinite SE"],
         []),
        ({"correlation": np.nan, "bias": -0.5, "rmse": 0.5, "mean_items": 2.0, "mean_se": np.nan, "n_infinite_se": 1},
         ["r = n/a", "bias -0.500", "mean SE n/a", "(1 run with infinite SE left out)"], ["inf", "nan"]),
        ({"correlation": 0.5, "bias": 0.0, "rmse": 0.1, "mean_items": 5.0, "mean_se": 0.3, "n_infinite_se": 0},
         ["mean SE 0.300"], ["infinite", "inf", "nan"]),
    ],
)
def test_format_overall_never_prints_inf(summary, pieces, absent):
    text = rep.format_overall(summary)
    for piece in pieces:
        assert piece in text
    for word in absent:  # as a printed number, not inside "infinite"
        assert re.search(rf"\b{word}\b", text, flags=re.IGNORECASE) is None


# ----------------------------------------------------------------------------
# classification
# ----------------------------------------------------------------------------


def test_classification_of_a_hand_made_table():
    # cuts -1 and 1: bands (-inf, -1], (-1, 1], (1, inf); an ability on a cut stays below it
    theta = np.array([-2.0, -0.5, 0.5, 2.0, 1.0, -1.5])
    band = np.array([0, 1, 2, 2, 1, 1])
    got = rep.classification_summary(theta, band, (1.0, -1.0))
    np.testing.assert_array_equal(got["cut_scores"], [-1.0, 1.0])
    np.testing.assert_array_equal(got["true_band"], [0, 1, 1, 2, 1, 0])
    np.testing.assert_array_equal(got["confusion"], [[1, 1, 0], [0, 2, 1], [0, 0, 1]])
    assert got["accuracy"] == pytest.approx(4 / 6, abs=1e-15)
    np.testing.assert_array_equal(got["band_runs"], [2, 3, 1])
    np.testing.assert_allclose(got["band_accuracy"], [1 / 2, 2 / 3, 1.0], rtol=1e-15)
    assert got["n_runs"] == 6


@pytest.mark.parametrize("seed, cuts", [(1, [0.0]), (2, [-1.0, 0.0, 1.5]), (3, [-3.5, 3.5])])
def test_classification_confusion_against_a_loop(seed, cuts):
    rng = np.random.default_rng(seed)
    theta = rng.normal(size=150)
    estimate = theta + rng.normal(0, 0.5, size=150)
    band = np.array([sum(c < t for c in cuts) for t in estimate])
    got = rep.classification_summary(theta, band, cuts)
    K = len(cuts) + 1
    confusion = np.zeros((K, K), dtype=int)
    for t, b in zip(theta, band):
        confusion[sum(c < t for c in cuts), b] += 1
    np.testing.assert_array_equal(got["confusion"], confusion)
    assert got["accuracy"] == pytest.approx(np.trace(confusion) / 150, abs=1e-15)
    for k in range(K):
        if confusion[k].sum():
            assert got["band_accuracy"][k] == pytest.approx(confusion[k, k] / confusion[k].sum(), abs=1e-15)
        else:
            assert np.isnan(got["band_accuracy"][k])


def test_classification_with_an_empty_true_band():
    got = rep.classification_summary(np.array([-0.5, 0.5]), np.array([0, 2]), [0.0, 4.0])
    np.testing.assert_array_equal(got["band_runs"], [1, 1, 0])
    assert got["band_accuracy"][:2].tolist() == [1.0, 0.0] and np.isnan(got["band_accuracy"][2])


@pytest.mark.parametrize("cuts", [None, []])
def test_classification_without_cut_scores(cuts):
    got = rep.classification_summary(np.array([0.1, 0.2]), np.array([-1, -1]), cuts)
    assert np.isnan(got["accuracy"]) and got["confusion"].shape == (0, 0)
    assert got["band_runs"].size == 0 and got["true_band"].tolist() == [-1, -1]


@pytest.mark.parametrize(
    "band, cuts, message",
    [
        ([0, 3], [0.0, 1.0], r"outside 0\.\.2"),
        ([-1, 0], [0.0], r"outside 0\.\.1"),
        ([0, 1], None, "no cut scores"),
        ([0, 1], [0.0, 0.0], "same value twice"),
        ([0, 1], [0.0, np.nan], "finite"),
        ([0], [0.0], "one band per run"),
    ],
)
def test_classification_rejects_bands_that_do_not_fit_the_cuts(band, cuts, message):
    with pytest.raises(ParameterError, match=message):
        rep.classification_summary(np.array([-0.5, 0.5]), np.array(band), cuts)


# ----------------------------------------------------------------------------
# pictures
# ----------------------------------------------------------------------------


@pytest.fixture
def plt():
    mpl = pytest.importorskip("matplotlib")
    mpl.use("Agg")
    from matplotlib import pyplot

    yield pyplot
    pyplot.close("all")


def dashed_and_dotted(ax):
    lines = ax.get_lines()
    return [ln for ln in lines if ln.get_linestyle() == "--"], [ln for ln in lines if ln.get_linestyle() == ":"]


@pytest.mark.parametrize("limit", [0.3, None])
def test_plot_exposure_draws_sorted_bars_and_the_limit(plt, limit):
    from korvane_irt._cat_plots import plot_exposure

    rates = np.array([0.1, 0.0, 0.45, 0.2, 0.0, 0.25])
    ax = plot_exposure(rates, max_exposure=limit)
    heights = [patch.get_height() for patch in ax.patches]
    assert heights == sorted(rates.tolist(), reverse=True)
    dashed, dotted = dashed_and_dotted(ax)
    if limit is None:
        assert dashed == []
    else:
        (line,) = dashed
        assert set(line.get_ydata()) == {limit}
    (even,) = dotted
    np.testing.assert_allclose(even.get_ydata(), rates.sum() / 6, rtol=1e-14)
    assert "max rate 0.450" in ax.get_title() and "33.3% of 6 items never given" in ax.get_title()
    assert ax.get_xlabel() and "Exposure rate" in ax.get_ylabel()
    assert ax.get_ylim()[1] > max(rates.max(), limit or 0.0)


def test_plot_exposure_into_a_given_axes_and_bad_rates(plt):
    from korvane_irt._cat_plots import plot_exposure

    _fig, given = plt.subplots()
    assert plot_exposure([0.5, 0.5], ax=given) is given
    with pytest.raises(ParameterError, match="from 0 to 1"):
        plot_exposure([0.5, 1.5])
    for limit in (2.0, 0.0, "high"):
        with pytest.raises(ParameterError, match="max_exposure"):
            plot_exposure([0.5, 0.5], max_exposure=limit)


def test_plot_conditional_draws_bias_rmse_and_length(plt):
    from korvane_irt._cat_plots import plot_conditional

    x = np.array([-2.0, -1.0, 0.0, 1.0, 2.0])
    bias = np.array([0.2, 0.05, 0.0, -0.04, -0.25])
    rmse = np.array([0.45, 0.3, np.nan, 0.29, 0.5])  # an empty group leaves a gap
    length = np.array([20.0, 12.0, 9.0, 11.0, 21.0])
    ax = plot_conditional(x, bias, rmse, length)
    solid = [ln for ln in ax.get_lines() if ln.get_linestyle() == "-" and ln.get_label() != "_zero"]
    assert [ln.get_label() for ln in solid] == ["bias", "RMSE"]
    np.testing.assert_array_equal(solid[0].get_ydata(), bias)
    np.testing.assert_array_equal(solid[1].get_ydata(), rmse)
    (length_line,) = ax.length_axes.get_lines()
    np.testing.assert_array_equal(length_line.get_ydata(), length)
    assert ax.length_axes.get_ylim()[1] > 21.0 and "length" in ax.length_axes.get_ylabel()
    assert [t.get_text() for t in ax.get_legend().get_texts()] == ["bias", "RMSE", "mean length"]
    low, high = ax.get_ylim()
    assert low < -0.25 and high > 0.5
    assert "θ" in ax.get_xlabel()
    with pytest.raises(ParameterError, match="one value per group"):
        plot_conditional(x, bias[:4], rmse, length)


def test_plot_theta_history_pairs_each_run_with_its_true_ability(plt):
    from korvane_irt._cat_plots import plot_theta_history

    rng = np.random.default_rng(5)
    n_runs, longest = 8, 6
    history = np.full((n_runs, longest + 1), np.nan)
    lengths = rng.integers(2, longest + 1, size=n_runs)
    for i, k in enumerate(lengths):
        history[i, : k + 1] = rng.normal(size=k + 1)
    theta = rng.normal(size=n_runs)
    ax = plot_theta_history(history, theta)
    paths = [ln for ln in ax.get_lines() if ln.get_linestyle() == "-"]
    truths = [ln for ln in ax.get_lines() if ln.get_linestyle() == ":"]
    assert len(paths) == 5 and len(truths) == 5  # the first five runs by default
    for i, (path, truth) in enumerate(zip(paths, truths)):
        np.testing.assert_array_equal(path.get_ydata(), history[i])
        assert set(truth.get_ydata()) == {theta[i]}
        assert path.get_color() == truth.get_color()
    assert len({path.get_color() for path in paths}) == 5
    assert [t.get_text() for t in ax.get_legend().get_texts()] == [f"run {i}" for i in range(5)]
    assert ax.get_xlim()[1] >= lengths[:5].max()
    low, high = ax.get_ylim()  # no true-ability line on the frame
    assert low < min(theta[:5].min(), np.nanmin(history[:5])) and high > max(theta[:5].max(), np.nanmax(history[:5]))
    assert ax.get_xlabel() == "Items answered"

    ax = plot_theta_history(history, theta, runs=[6, 2])
    assert [ln.get_label() for ln in ax.get_lines() if ln.get_linestyle() == "-"] == ["run 6", "run 2"]
    with pytest.raises(ParameterError, match=r"0\.\.7"):
        plot_theta_history(history, theta, runs=[8])
    with pytest.raises(ParameterError, match="one true ability per run"):
        plot_theta_history(history, theta[:3])
