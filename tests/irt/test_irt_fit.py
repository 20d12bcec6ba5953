"""Marginal maximum-likelihood fits through korvane_irt."""

import numpy as np
import pytest

import korvane
import korvane_irt as irt
from korvane_irt import _dichotomous, _em
from textbook import fd_covariance

PUBLISHED_A = np.array([0.8254, 0.7229, 0.8905, 0.6886, 0.6575])
PUBLISHED_B = np.array([-3.3597, -1.3696, -0.2799, -1.8659, -3.1236])
PUBLISHED_LOGLIK = -2466.653


def marginal_loglik_numpy(X, a, b, c=None, n_nodes=61):
    """log-likelihood of a 0/1/-1 matrix with a N(0, 1) ability, in NumPy only."""
    nodes = np.linspace(-6.0, 6.0, n_nodes)
    w = np.exp(-0.5 * nodes**2)
    w /= w.sum()
    P = 1.0 / (1.0 + np.exp(-a[None, :] * (nodes[:, None] - b[None, :])))
    if c is not None:
        P = c + (1.0 - c) * P
    logp, logq = np.log(P), np.log1p(-P)
    right = (X == 1).astype(float)
    wrong = (X == 0).astype(float)
    L = right @ logp.T + wrong @ logq.T  # persons x nodes
    m = L.max(axis=1, keepdims=True)
    return float(np.sum(m[:, 0] + np.log(np.exp(L - m) @ w)))


@pytest.fixture(scope="module")
def lsat():
    return irt.datasets.load_lsat6()


@pytest.fixture(scope="module")
def lsat_fit(lsat):
    return irt.fit(lsat, "2pl")


def test_lsat6_defaults_reproduce_the_published_estimates(lsat_fit):
    m = lsat_fit
    assert m.converged and m.kind == "2pl"
    np.testing.assert_allclose(m.discrimination, PUBLISHED_A, atol=0.005)
    np.testing.assert_allclose(m.difficulty, PUBLISHED_B, atol=0.005)
    assert abs(m.loglik - PUBLISHED_LOGLIK) < 0.005
    assert m.aic == pytest.approx(-2 * m.loglik + 2 * 10)
    assert m.bic == pytest.approx(-2 * m.loglik + 10 * np.log(1000))
    assert m.item_names == ("item1", "item2", "item3", "item4", "item5")


def test_lsat6_standard_errors_match_the_observed_marginal_information(lsat, lsat_fit):
    m = lsat_fit
    X = lsat.matrix
    x = np.concatenate([m.discrimination, m.difficulty])
    cov = fd_covariance(lambda y: marginal_loglik_numpy(X, y[:5], y[5:]), x)
    se = np.sqrt(np.diag(cov))
    np.testing.assert_allclose(m.se_discrimination, se[:5], rtol=0.03)
    np.testing.assert_allclose(m.se_difficulty, se[5:], rtol=0.03)
    # the whole covariance matrix, in the documented order (all a, then all b)
    np.testing.assert_allclose(m.covariance, cov, rtol=0.03, atol=1e-4)
    assert m.parameter_names[0] == "a[item1]" and m.parameter_names[5] == "b[item1]"


def _with_missing(X, frac, seed):
    rng = np.random.default_rng(seed)
    Y = X.copy()
    Y[rng.random(X.shape) < frac] = -1
    return Y


@pytest.mark.parametrize("kind", ["1pl", "2pl", "3pl"])
def test_standard_errors_match_finite_differences_with_missing_answers(kind):
    # missing answers and the 3PL take the general path of the information
    rng = np.random.default_rng(11)
    n, k = 600, 6
    a = rng.uniform(0.8, 1.8, k) if kind != "1pl" else np.full(k, 1.2)
    b = rng.normal(0, 0.8, k)
    c = np.full(k, 0.15) if kind == "3pl" else None
    X = _with_missing(korvane.simulate_dichotomous(rng.normal(size=n), a, b, c, 5), 0.1, 2)
    m = irt.fit(X, kind)
    assert m.converged
    alpha, beta = 5.0, 17.0
    if kind == "1pl":
        x = np.concatenate([[m.discrimination[0]], m.difficulty])
        f = lambda y: marginal_loglik_numpy(X, np.full(k, y[0]), y[1:])  # noqa: E731
    elif kind == "2pl":
        x = np.concatenate([m.discrimination, m.difficulty])
        f = lambda y: marginal_loglik_numpy(X, y[:k], y[k:])  # noqa: E731
    else:
        x = np.concatenate([m.discrimination, m.difficulty, m.guessing])

        def f(y):
            cc = y[2 * k:]
            prior = np.sum((alpha - 1) * np.log(cc) + (beta - 1) * np.log1p(-cc))
            return marginal_loglik_numpy(X, y[:k], y[k:2 * k], cc) + prior
    se = np.sqrt(np.diag(fd_covariance(f, x)))
    np.testing.assert_allclose(np.sqrt(np.diag(m.covariance)), se, rtol=0.03)
    # the estimate is the maximum of that objective: the gradient vanishes there
    h = 1e-5
    grad = [(f(x + h * e) - f(x - h * e)) / (2 * h) for e in np.eye(x.size)]
    assert np.max(np.abs(grad)) < 0.05


@pytest.mark.parametrize(
    "kind, n, tol_a, tol_b, tol_c",
    [("1pl", 3000, 0.06, 0.15, None), ("2pl", 3000, 0.25, 0.25, None), ("3pl", 6000, 0.5, 0.45, 0.12)],
)
def test_parameters_are_recovered_from_simulated_data(kind, n, tol_a, tol_b, tol_c):
    rng = np.random.default_rng(3)
    k = 12
    a = np.full(k, 1.3) if kind == "1pl" else rng.uniform(0.8, 2.0, k)
    b = np.linspace(-1.5, 1.5, k)
    c = rng.uniform(0.1, 0.25, k) if kind == "3pl" else None
    theta = rng.normal(size=n)
    X = korvane.simulate_dichotomous(theta, a, b, c, 17)
    m = irt.fit(X, kind)
    assert m.converged
    assert np.max(np.abs(m.discrimination - a)) < tol_a
    assert np.max(np.abs(m.difficulty - b)) < tol_b
    # errors of the size the standard errors announce: mean |z| near 0.8
    z = np.abs(m.difficulty - b) / m.se_difficulty
    assert 0.3 < z.mean() < 1.6
    if kind == "1pl":
        assert np.ptp(m.discrimination) == 0.0 and m.n_parameters == k + 1
    if c is not None:
        assert np.max(np.abs(m.guessing - c)) < tol_c
    else:
        assert np.all(m.guessing == 0.0) and m.se_guessing is None


def test_3pl_asymptotes_stay_inside_the_unit_interval_when_the_data_carry_no_guessing():
    rng = np.random.default_rng(8)
    k = 10
    X = korvane.simulate_dichotomous(rng.normal(size=1500), np.full(k, 1.5), np.linspace(-2, 2, k), None, 4)
    m = irt.fit(X, "3pl")
    assert m.converged
    # true c = 0: the estimates head there for the hard items but the prior
    # keeps them off the boundary, where the information would be singular
    assert np.all((m.guessing > 0.005) & (m.guessing < 0.3))
    assert m.guessing[-1] < m.guessing[0]
    assert np.all(np.isfinite(m.se_guessing))


def test_squarem_reaches_the_plain_em_optimum_in_far_fewer_estep_calls(lsat):
    fast = irt.fit(lsat, se=False)
    slow = irt.fit(lsat, se=False, accelerate=False, tol=1e-7, loglik_tol=1e-13, max_iter=20000)
    np.testing.assert_allclose(fast.difficulty, slow.difficulty, atol=5e-4)
    assert fast.loglik >= slow.loglik - 1e-6
    assert fast.n_iter * 3 < slow.n_iter


def test_run_em_never_accepts_a_lower_log_likelihood(lsat):
    nodes, weights = irt.normal_grid(61)
    data = _dichotomous._Data(lsat.matrix, nodes, weights)
    k = lsat.n_items

    def e_step(p):
        return _dichotomous._estep_2pl(data, p[:k], -p[k:] / p[:k])

    def m_step(est, p):
        return np.concatenate(_dichotomous._mstep_2pl(est.r, est.n, nodes, p[:k], p[k:]))

    res = _em.run_em(e_step, m_step, np.concatenate([np.ones(k), np.zeros(k)]), tol=1e-8, loglik_tol=1e-14)
    assert res.converged
    assert np.all(np.diff(res.history) >= -1e-9)
    # a wild extrapolation is rejected: an M-step that overshoots far beyond the EM map
    calls = []

    def overshooting_m_step(est, p):
        calls.append(1)
        q = m_step(est, p)
        return p + 3.0 * (q - p) if len(calls) % 2 else q

    res2 = _em.run_em(e_step, overshooting_m_step, np.concatenate([np.ones(k), np.zeros(k)]), max_iter=60)
    assert np.all(np.diff(res2.history) >= -1e-9)


def test_stopping_needs_both_rules(lsat):
    loose = irt.fit(lsat, se=False, tol=1e-2, loglik_tol=1e-2)
    tight_ll = irt.fit(lsat, se=False, tol=1e-2, loglik_tol=1e-13)
    assert loose.n_iter < tight_ll.n_iter
    capped = pytest.warns(irt.DataWarning, match="did not converge")
    with capped:
        m = irt.fit(lsat, se=False, max_iter=4)
    assert not m.converged and m.n_iter == 4


def test_dataframe_in_item_names_out():
    pd = pytest.importorskip("pandas")
    data = irt.datasets.load_lsat6()
    names = ["logic", "reading", "analysis", "rules", "games"]
    frame = pd.DataFrame(data.matrix.astype(np.int64), columns=names)
    m = irt.fit(frame)
    assert m.item_names == tuple(names)
    table = m.items
    assert list(table.index) == names and table.index.name == "item"
    assert list(table.columns) == ["a", "se_a", "b", "se_b", "flag"]
    assert list(table["flag"]) == [""] * 5  # LSAT6's estimates are all finite and identified
    assert table.loc["analysis", "b"] == pytest.approx(-0.2799, abs=0.005)
    assert "games" in m.summary()


def test_summary_and_items_without_pandas(monkeypatch, lsat_fit):
    from korvane_irt import _tables

    monkeypatch.setattr(_tables, "_pandas", lambda: None)
    table = lsat_fit.items
    assert isinstance(table, np.ndarray) and table.dtype.names == ("item", "a", "se_a", "b", "se_b", "flag")
    assert table["item"][2] == "item3"
    np.testing.assert_allclose(table["b"], lsat_fit.difficulty)
    text = lsat_fit.summary()
    assert "log-likelihood -2466.65" in text and text.count("\n") == 3 + 5


def test_marginal_loglik_uses_the_standard_normal_scale(lsat):
    value = irt.marginal_loglik(lsat, PUBLISHED_A, PUBLISHED_B)
    assert value == pytest.approx(marginal_loglik_numpy(lsat.matrix, PUBLISHED_A, PUBLISHED_B), abs=1e-8)
    assert value == pytest.approx(PUBLISHED_LOGLIK, abs=0.005)
