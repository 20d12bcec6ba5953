"""Person scores, curves and simulation through IRTModel."""

import itertools

import numpy as np
import pytest

import korvane
import korvane_irt as irt
from korvane_irt._quadrature import kernel_weights

A = np.array([0.8254, 0.7229, 0.8905, 0.6886, 0.6575])
B = np.array([-3.3597, -1.3696, -0.2799, -1.8659, -3.1236])
GRID = np.linspace(-6.0, 6.0, 61)


def prob(theta, a, b, c=None):
    p = 1.0 / (1.0 + np.exp(-a * (np.asarray(theta)[..., None] - b)))
    return p if c is None else c + (1.0 - c) * p


def log_lik(X, theta, a, b, c=None):
    """persons x theta log-likelihood in NumPy, -1 = missing."""
    P = prob(theta, a, b, c)  # theta x items
    return (X == 1) @ np.log(P).T + (X == 0) @ np.log1p(-P).T


def eap_reference(X, a, b, c=None, grid=GRID):
    L = log_lik(X, grid, a, b, c) - 0.5 * grid**2
    w = np.exp(L - L.max(axis=1, keepdims=True))
    w /= w.sum(axis=1, keepdims=True)
    mean = w @ grid
    return mean, np.sqrt(w @ grid**2 - mean**2)


@pytest.fixture(scope="module")
def model():
    return irt.IRTModel.from_parameters(A, B)


@pytest.fixture(scope="module")
def patterns():
    return np.array(list(itertools.product([0, 1], repeat=5)), dtype=np.int32)


def test_eap_from_the_cat_kernel_and_the_scoring_kernel_agree_through_the_layer(model, patterns):
    scores = model.score(patterns, "eap")
    # the CAT kernel multiplies by the normal density itself: the layer's
    # weights for that convention are equal weights
    cat = np.array([
        korvane.cat_eap_update(np.arange(5, dtype=np.int32), row, A, B, GRID, kernel_weights(GRID, True))[0][0]
        for row in patterns
    ])
    np.testing.assert_allclose(scores.theta, cat, atol=1e-10)
    ref, ref_se = eap_reference(patterns, A, B)
    np.testing.assert_allclose(scores.theta, ref, atol=1e-8)
    np.testing.assert_allclose(scores.se, ref_se, atol=1e-8)
    # the trap the layer avoids: normal weights into the CAT kernel mean an N(0, 1/2) prior
    wrong = korvane.cat_eap_update(np.arange(5, dtype=np.int32), patterns[-1], A, B, GRID,
                                   kernel_weights(GRID, False))[0][0]
    assert abs(wrong - scores.theta[-1]) > 0.1


@pytest.mark.parametrize("kind", ["2pl", "3pl"])
def test_eap_matches_a_numpy_posterior_with_missing_answers(kind):
    rng = np.random.default_rng(4)
    k = 8
    a, b = rng.uniform(0.7, 2.0, k), rng.normal(size=k)
    c = rng.uniform(0.1, 0.3, k) if kind == "3pl" else None
    m = irt.IRTModel.from_parameters(a, b, c)
    X = korvane.simulate_dichotomous(rng.normal(size=200), a, b, c, 9)
    X[rng.random(X.shape) < 0.2] = -1
    X[0] = -1
    s = m.score(X, "eap")
    ref, ref_se = eap_reference(X, a, b, c)
    np.testing.assert_allclose(s.theta, ref, atol=1e-7)
    np.testing.assert_allclose(s.se, ref_se, atol=1e-7)
    assert s.theta[0] == pytest.approx(0.0, abs=1e-9) and s.se[0] == pytest.approx(1.0, abs=1e-6)


@pytest.mark.parametrize("kind", ["2pl", "3pl"])
def test_map_is_the_mode_of_the_posterior(kind):
    rng = np.random.default_rng(6)
    k = 10
    a, b = rng.uniform(0.7, 2.0, k), rng.normal(size=k)
    c = np.full(k, 0.2) if kind == "3pl" else None
    m = irt.IRTModel.from_parameters(a, b, c)
    X = korvane.simulate_dichotomous(rng.normal(size=50), a, b, c, 2)
    s = m.score(X, "map")
    fine = np.linspace(-6, 6, 24001)
    post = log_lik(X, fine, a, b, c) - 0.5 * fine**2
    np.testing.assert_allclose(s.theta, fine[np.argmax(post, axis=1)], atol=1e-3)
    info = m.test_information(s.theta[:3])
    np.testing.assert_allclose(s.se[:3], 1.0 / np.sqrt(info + 1.0))


def test_wle_uses_the_kernel_for_complete_rows_and_counts_only_answered_items_otherwise(model, patterns):
    s = model.score(patterns, "wle")
    t, se = korvane.compute_wle_scores(patterns, A, B, -6.0, 6.0, 1e-8)
    np.testing.assert_array_equal(s.theta, t)
    np.testing.assert_array_equal(s.se, se)
    # a person who skipped items 3 and 4 is scored on items 0-2 alone
    X = patterns.copy()
    X[:, 3:] = -1
    s2 = model.score(X, "wle")
    t2, se2 = korvane.compute_wle_scores(np.ascontiguousarray(patterns[:, :3]), A[:3], B[:3], -6.0, 6.0, 1e-8)
    np.testing.assert_allclose(s2.theta, t2, atol=1e-6)
    np.testing.assert_allclose(s2.se, se2, rtol=1e-6)
    nobody = model.score(np.full((1, 5), -1), "wle")
    assert np.isnan(nobody.theta[0]) and nobody.se[0] == np.inf


def test_eapsum_is_the_posterior_mean_given_the_sum_score(model, patterns):
    s = model.score(patterns, "eapsum")
    # brute force: the posterior of theta given the sum, over all 32 patterns
    L = np.exp(log_lik(patterns, GRID, A, B)) * np.exp(-0.5 * GRID**2)
    sums = patterns.sum(axis=1)
    for total in range(6):
        w = L[sums == total].sum(axis=0)
        w /= w.sum()
        mean = w @ GRID
        np.testing.assert_allclose(s.theta[sums == total], mean, atol=1e-8)
        np.testing.assert_allclose(s.se[sums == total], np.sqrt(w @ GRID**2 - mean**2), atol=1e-8)
    # with missing answers the sum is over the answered items
    X = patterns.copy()
    X[::2, 0] = -1
    s2 = model.score(X, "eapsum")
    sub = irt.IRTModel.from_parameters(A[1:], B[1:]).score(patterns[::2, 1:], "eapsum")
    np.testing.assert_allclose(s2.theta[::2], sub.theta, atol=1e-10)
    np.testing.assert_allclose(s2.theta[1::2], s.theta[1::2])


def test_3pl_eapsum_matches_brute_force(patterns):
    c = np.full(5, 0.2)
    m = irt.IRTModel.from_parameters(A, B, c)
    s = m.score(patterns, "eapsum")
    L = np.exp(log_lik(patterns, GRID, A, B, c)) * np.exp(-0.5 * GRID**2)
    sums = patterns.sum(axis=1)
    w = L[sums == 3].sum(axis=0)
    w /= w.sum()
    np.testing.assert_allclose(s.theta[sums == 3], w @ GRID, atol=1e-6)


def test_probability_information_and_simulation():
    c = np.array([0.0, 0.25, 0.1])
    m3 = irt.IRTModel.from_parameters([1.0, 1.5, 0.7], [0.0, 1.0, -1.0], c)
    theta = np.array([-2.0, 0.0, 1.5])
    P = m3.probability(theta)
    np.testing.assert_allclose(P, prob(theta, m3.discrimination, m3.difficulty, c), rtol=1e-12)
    # information = P'^2 / (P (1 - P)), P' by a central difference
    h = 1e-5
    dP = (m3.probability(theta + h) - m3.probability(theta - h)) / (2 * h)
    np.testing.assert_allclose(m3.information(theta), dP**2 / (P * (1 - P)), rtol=1e-6)
    np.testing.assert_allclose(m3.test_information(theta), m3.information(theta).sum(axis=1))
    assert m3.probability(0.5).shape == (1, 3)
    sims = m3.simulate(np.zeros(20000), seed=7)
    assert sims.dtype == np.int32 and sims.shape == (20000, 3)
    np.testing.assert_allclose(sims.mean(axis=0), m3.probability(0.0)[0], atol=0.015)
    np.testing.assert_array_equal(sims, m3.simulate(np.zeros(20000), seed=7))
    assert not np.array_equal(sims, m3.simulate(np.zeros(20000), seed=8))
    with pytest.raises(irt.ParameterError, match="seed"):
        m3.simulate(np.zeros(3), seed=-1)
    with pytest.raises(irt.ParameterError, match="guessing"):
        irt.IRTModel.from_parameters([1.0], [0.0], [1.0])


def test_fitted_model_scores_a_dataframe_and_keeps_person_ids():
    pd = pytest.importorskip("pandas")
    data = irt.datasets.load_lsat6()
    m = irt.fit(data, se=False)
    frame = pd.DataFrame(data.matrix[:4], columns=m.item_names, index=["p1", "p2", "p3", "p4"])
    scores = m.score(frame, "eap")
    assert list(scores.table.index) == ["p1", "p2", "p3", "p4"] and list(scores.table.columns) == ["theta", "se"]
    np.testing.assert_allclose(scores.theta, m.score(data.matrix[:4]).theta)
    with pytest.raises(irt.ResponseError, match="not the model's items"):
        m.score(frame[list(reversed(m.item_names))])


def test_scoring_checks_its_options(model, patterns):
    with pytest.raises(irt.ParameterError, match="theta_range"):
        model.score(patterns, "wle", theta_range=(2.0, -2.0))
    with pytest.raises(irt.ResponseError, match="codes 0, 1 and 2"):
        model.score(np.where(np.arange(32)[:, None] == 7, 2, patterns), "eap")
    wide = model.score(patterns, "eap", n_quadpts=121, theta_range=(-8.0, 8.0))
    np.testing.assert_allclose(wide.theta, model.score(patterns).theta, atol=1e-6)
