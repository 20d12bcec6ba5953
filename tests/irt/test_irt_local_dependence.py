"""Local dependence of item pairs: Q3 and the LD chi-square for items of every family, and their ranking.

Q3 is checked against residual correlations computed pair by pair from the
category probabilities written here from their textbook formulas, the LD
chi-square against joint tables counted person by person and expected
counts integrated on a grid written here.
"""

import numpy as np
import pytest

import korvane
import korvane_irt as irt
from korvane_irt.diagnostics import _pair_statistics
from textbook import slope_intercept_probabilities

NODES = np.linspace(-6.0, 6.0, 61)
WEIGHTS = np.exp(-0.5 * NODES**2)
WEIGHTS /= WEIGHTS.sum()
probs = slope_intercept_probabilities


FAMILIES = ["graded", "2pl", "gpcm", "3pl", "graded"]
PARAMS = [
    np.array([1.4, 1.2, 0.1, -1.3]),
    np.array([1.1, 0.3]),
    np.array([0.9, 0.5, 0.2]),
    np.array([1.6, -0.4, np.log(0.2 / 0.8)]),
    np.array([0.8, 0.6, -0.9]),
]


@pytest.fixture(scope="module")
def mixed():
    model = irt.IRTModel.from_parameters(model=FAMILIES, parameters=PARAMS)
    rng = np.random.default_rng(11)
    theta = rng.normal(size=400)
    X = model.simulate(theta, seed=5).astype(np.int32)
    X[rng.random(X.shape) < 0.12] = -1
    return model, theta, X


def brute_q3(X, theta):
    J = X.shape[1]
    E = np.empty(X.shape)
    W = np.empty(X.shape)
    for j, (fam, p) in enumerate(zip(FAMILIES, PARAMS)):
        P = probs(fam, p, theta)
        k = np.arange(P.shape[0])[:, None]
        E[:, j] = (k * P).sum(axis=0)
        W[:, j] = ((k - E[:, j]) ** 2 * P).sum(axis=0)
    q3 = np.zeros((J, J))
    for j in range(J):
        for k in range(J):
            if j != k:
                both = (X[:, j] >= 0) & (X[:, k] >= 0)
                rj = (X[both, j] - E[both, j]) / np.sqrt(W[both, j] + 1e-10)
                rk = (X[both, k] - E[both, k]) / np.sqrt(W[both, k] + 1e-10)
                q3[j, k] = np.corrcoef(rj, rk)[0, 1]
    return q3


def brute_ld(X):
    J = X.shape[1]
    P = [probs(fam, p, NODES) for fam, p in zip(FAMILIES, PARAMS)]
    chi2 = np.zeros((J, J))
    df = np.zeros((J, J), dtype=int)
    for j in range(J):
        for k in range(J):
            if j == k:
                continue
            Kj, Kk = P[j].shape[0], P[k].shape[0]
            both = (X[:, j] >= 0) & (X[:, k] >= 0)
            total = 0.0
            for m in range(Kj):
                for n in range(Kk):
                    observed = np.sum((X[both, j] == m) & (X[both, k] == n))
                    expected = both.sum() * np.sum(WEIGHTS * P[j][m] * P[k][n])
                    total += (observed - expected) ** 2 / expected
            chi2[j, k] = total
            df[j, k] = (Kj - 1) * (Kk - 1)
    return chi2, df


@pytest.mark.parametrize("theta_kind", ["given", "eap"])
def test_mixed_model_q3_and_ld_chi2_equal_pair_by_pair_sums(mixed, theta_kind):
    model, theta, X = mixed
    if theta_kind == "eap":
        theta = model.score(X, "eap").theta
    ld = irt.local_dependence(model, X, theta=theta if theta_kind == "given" else "eap")
    np.testing.assert_allclose(ld.q3, brute_q3(X, theta), atol=1e-10)
    chi2, df = brute_ld(X)
    np.testing.assert_allclose(ld.ld_chi2, chi2, rtol=1e-9)
    assert ld.ld_df.tolist() == df.tolist()
    both = (X >= 0).astype(int)
    assert ld.n_pairs.tolist() == (both.T @ both).tolist()
    off = ~np.eye(5, dtype=bool)
    assert ld.q3_mean == pytest.approx(np.mean(ld.q3[off]), abs=1e-14)
    np.testing.assert_allclose(ld.adjusted[off], (ld.q3 - ld.q3_mean)[off], atol=0)
    assert np.all(np.diag(ld.adjusted) == 0)


def test_general_q3_equals_the_2pl_kernel_with_missing_answers():
    rng = np.random.default_rng(3)
    a, b = rng.uniform(0.7, 2.0, 8), rng.normal(size=8)
    model = irt.IRTModel.from_parameters(a, b)
    theta = rng.normal(size=600)
    x = model.simulate(theta, seed=2).astype(np.int32)
    x[rng.random(x.shape) < 0.1] = -1
    q3, _, _, _ = _pair_statistics(model._as_bank(), x, theta, NODES, WEIGHTS)
    np.testing.assert_allclose(q3, korvane.compute_q3_matrix(x, theta, a, b), atol=1e-12)


def test_lsat6_ranks_the_positively_dependent_pair_first():
    # Raw Q3 is negative for every pair; by |raw Q3| item4-item5 came last.
    data = irt.datasets.load_lsat6()
    model = irt.fit(data, "2pl")
    ld = irt.local_dependence(model, data)
    first = ld.table
    assert (first["item_1"][0], first["item_2"][0]) == ("item4", "item5")
    assert first["q3"][0] < 0 and first["q3_adjusted"][0] > 0.05
    assert np.all(np.diff(np.asarray(first["q3_adjusted"])) <= 0)
    by_chi2 = ld.pairs(by="ld_chi2")
    assert (by_chi2["item_1"][0], by_chi2["item_2"][0]) == ("item4", "item5")
    assert np.all(np.diff(by_chi2["ld_chi2"]) <= 0)
    assert "ranked by adjusted Q3" in repr(ld)
    other = irt.local_dependence(model, data, by="ld_chi2")
    assert "ranked by LD chi-square" in repr(other)
    assert list(other.table["ld_chi2"]) == list(by_chi2["ld_chi2"])


@pytest.fixture(scope="module")
def graded_answers():
    """Answers of 800 persons to twelve three-category graded items."""
    rng = np.random.default_rng(21)
    truth = irt.IRTModel.from_parameters(
        model=["graded"] * 12,
        parameters=[np.array([rng.uniform(0.9, 1.8), 0.9 + rng.normal(0, 0.4), -0.9 + rng.normal(0, 0.4)])
                    for _ in range(12)])
    return truth.simulate(rng.normal(size=800), seed=8)


@pytest.mark.parametrize("family", ["graded", "gpcm", "pcm", "rsm", "nominal"])
def test_a_copied_polytomous_item_tops_both_rankings(graded_answers, family):
    # Data from a model of the family itself, then item 10 repeats item 3 for 40 % of the persons.
    rng = np.random.default_rng(4)
    x = irt.fit(graded_answers, family).simulate(rng.normal(size=800), seed=3)
    copy = rng.random(x.shape[0]) < 0.4
    x[copy, 9] = x[copy, 2]
    ld = irt.local_dependence(irt.fit(x, family), x, top=3)
    for by in ("q3_adjusted", "ld_chi2"):
        pairs = ld.pairs(by=by)
        assert {pairs["item_1"][0], pairs["item_2"][0]} == {"item3", "item10"}
    assert ld.adjusted[2, 9] > 0.2 and ld.ld_chi2[2, 9] > 50 and ld.ld_df[2, 9] == 4
    others = np.ones((12, 12), dtype=bool)
    others[[2, 9], :] = others[:, [2, 9]] = False
    np.fill_diagonal(others, False)
    assert np.nanmax(ld.adjusted[others]) < 0.15 and np.nanmax(ld.ld_chi2[others]) < 30


def test_without_dependence_the_ld_chi2_stays_at_or_below_its_df():
    # Fitted 2PL and graded models on data from the model.  For two 0/1
    # items the fitted slopes reproduce most of the association, so the mean
    # is well below the nominal 1 df; for three-category items about 4.
    rng = np.random.default_rng(12)
    means = {}
    for family, K in (("2pl", 2), ("graded", 3)):
        values = []
        for rep in range(3):
            if K == 2:
                truth = irt.IRTModel.from_parameters(rng.uniform(0.8, 2.0, 8), rng.normal(size=8))
            else:
                truth = irt.IRTModel.from_parameters(
                    model=["graded"] * 8,
                    parameters=[np.array([rng.uniform(0.8, 2.0), 1.0 + rng.normal(0, 0.3), -1.0 + rng.normal(0, 0.3)])
                                for _ in range(8)])
            x = truth.simulate(rng.normal(size=1000), seed=rep)
            ld = irt.local_dependence(irt.fit(x, family), x)
            values.extend(ld.ld_chi2[np.triu_indices(8, 1)])
        means[family] = np.mean(values)
    assert 0.15 < means["2pl"] < 0.8
    assert 2.8 < means["graded"] < 4.6


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda ld: ld.pairs(by="abs"), "by must be"),
        (lambda ld: ld.pairs(top=-2), "top"),
        (lambda ld: ld.pairs(top=1.5), "top"),
    ],
    ids=["ranking", "negative-top", "float-top"],
)
def test_bad_ranking_options_are_refused(mixed, call, message):
    model, theta, X = mixed
    ld = irt.local_dependence(model, X, theta=theta)
    with pytest.raises(irt.ParameterError, match=message):
        call(ld)


def test_bad_by_is_refused_before_any_work(mixed):
    model, theta, X = mixed
    with pytest.raises(irt.ParameterError, match="'q3_adjusted' or 'ld_chi2'"):
        irt.local_dependence(model, X, theta=theta, by="q3")


def test_pairs_answered_by_nobody_are_nan_and_rank_last():
    model = irt.IRTModel.from_parameters(model=["graded", "gpcm", "2pl"],
                                         parameters=[np.array([1.0, 0.5, -0.5]), np.array([1.0, 0.2, 0.1]),
                                                     np.array([1.0, 0.0])])
    x = np.array([[0, 2, -1], [1, 0, -1], [2, 1, -1], [-1, -1, 1], [1, 1, -1]])
    ld = irt.local_dependence(model, x, theta=np.zeros(5))
    assert np.isnan(ld.q3[0, 2]) and np.isnan(ld.ld_chi2[1, 2]) and ld.n_pairs[0, 2] == 0
    for by in ("q3_adjusted", "ld_chi2"):
        pairs = ld.pairs(by=by)
        assert (pairs["item_1"][0], pairs["item_2"][0]) == ("item1", "item2")
        assert np.isnan(pairs[by if by == "ld_chi2" else "q3"][-1])


@pytest.mark.parametrize("data_name, common_slope", [("load_environment", "pcm"), ("load_lsat6", "1pl")])
def test_the_rasch_form_gives_the_statistics_of_its_common_slope_form(data_name, common_slope):
    # The Rasch form scores in logits (ability SD sigma); Q3 and the LD
    # chi-square are those of the same model with N(0, 1) abilities.
    data = getattr(irt.datasets, data_name)()
    rasch = irt.fit(data, "rasch")
    assert rasch.kind == "rasch" and abs(rasch.ability_sd - 1) > 0.2
    ld_r = irt.local_dependence(rasch, data)
    ld_c = irt.local_dependence(irt.fit(data, common_slope), data)
    np.testing.assert_allclose(ld_r.q3, ld_c.q3, atol=1e-6)
    np.testing.assert_allclose(ld_r.ld_chi2, ld_c.ld_chi2, rtol=1e-6)
