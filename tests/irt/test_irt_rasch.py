"""The Rasch form: slope 1, ability N(0, sigma^2), locations in logits; the common-slope fit re-expressed."""

import warnings

import numpy as np
import pytest

import korvane_irt as irt
from korvane_irt import ParameterError
from textbook import fd_covariance

NODES = np.linspace(-6.0, 6.0, 61)
WEIGHTS = np.exp(-0.5 * NODES**2) / np.exp(-0.5 * NODES**2).sum()


def log_categories(x, thresholds):
    """log P(category k | x) of a Rasch / partial credit item at logit abilities x: (len(x), K)."""
    k = np.arange(len(thresholds) + 1)
    z = k[None, :] * x[:, None] - np.concatenate([[0.0], np.cumsum(thresholds)])[None, :]
    return z - np.logaddexp.reduce(z, axis=1, keepdims=True)


def rasch_loglik(X, sigma, thresholds):
    """Marginal log-likelihood in the Rasch form: ability sigma * t, t on the fit's N(0, 1) grid."""
    x = sigma * NODES
    L = np.zeros((X.shape[0], NODES.size))
    for j, b in enumerate(thresholds):
        lp = log_categories(x, np.atleast_1d(b))  # nodes x K
        ok = X[:, j] >= 0
        L[ok] += lp[:, X[ok, j]].T
    m = L.max(axis=1, keepdims=True)
    return float(np.sum(m[:, 0] + np.log(np.exp(L - m) @ WEIGHTS)))


@pytest.fixture(scope="module")
def lsat_rasch(lsat):
    return irt.fit(lsat, "rasch")


@pytest.fixture(scope="module")
def env_pcm(env):
    return irt.fit(env, "pcm", scale="rasch")


# ------------------------------------------------------------------ the same fit, re-expressed


@pytest.mark.parametrize("data, rasch, common", [
    ("lsat", dict(model="rasch"), dict(model="1pl")),
    ("lsat", dict(model="1pl", scale="rasch"), dict(model="1pl")),
    ("env", dict(model="rasch"), dict(model="pcm", equal_slopes=True)),
    ("env", dict(model="pcm", scale="rasch"), dict(model="pcm", equal_slopes=True)),
    ("env", dict(model="rsm", scale="rasch"), dict(model="rsm", equal_slopes=True)),
])
def test_rasch_is_the_common_slope_fit_bit_for_bit(request, data, rasch, common):
    X = request.getfixturevalue(data)
    r = irt.fit(X, **rasch)
    c = irt.fit(X, **common)
    assert r.kind == "rasch"
    assert (r.loglik, r.aic, r.bic, r.n_parameters, r.n_iter) == (c.loglik, c.aic, c.bic, c.n_parameters, c.n_iter)
    assert r.data_fingerprint == c.data_fingerprint
    a = float(np.nanmax(c.discrimination))
    assert r.ability_sd == a
    # every location or threshold times the common slope
    cb = c.parameters()
    rb = r.parameters()
    is_b = np.array([str(p).startswith("b") for p in cb["parameter"]])
    np.testing.assert_allclose(rb["value"][is_b], a * cb["value"][is_b], rtol=1e-12)
    np.testing.assert_array_equal(rb["value"][~is_b], 1.0)


def test_dichotomous_rasch_reports_logit_locations_and_sigma(lsat_rasch):
    r = lsat_rasch
    assert np.all(r.discrimination == 1.0) and r.item_types == ("1pl",) * 5
    table = r.items
    assert list(table.columns) == ["b", "se_b", "flag"]
    np.testing.assert_array_equal(table["b"].to_numpy(), r.difficulty)
    text = r.summary()
    assert text.splitlines()[0].startswith("Rasch model (1pl), 5 items, slope 1, ability N(0, sigma^2) with sigma "
                                           f"{r.ability_sd:.4f} (SE {r.se_ability_sd:.4f})")
    assert f"{r.difficulty[0]:.4f} ({r.se_difficulty[0]:.4f})" in text


def test_dichotomous_rasch_covariance_matches_the_numerical_hessian(lsat, lsat_rasch):
    r = lsat_rasch
    X = lsat.matrix
    x = np.concatenate([[r.ability_sd], r.difficulty])
    cov = fd_covariance(lambda y: rasch_loglik(X, y[0], y[1:]), x)
    assert r.parameter_names == ("sigma",) + tuple(f"b[item{j}]" for j in range(1, 6))
    np.testing.assert_allclose(r.covariance, cov, rtol=0.03, atol=1e-5)
    assert r.se_ability_sd == pytest.approx(np.sqrt(cov[0, 0]), rel=0.02)
    np.testing.assert_allclose(r.se_difficulty, np.sqrt(np.diag(cov)[1:]), rtol=0.02)


def test_partial_credit_rasch_covariance_matches_the_numerical_hessian(env, env_pcm):
    r = env_pcm
    X = env.matrix - 1  # codes 1..3 are categories 0..2
    thresholds = [r.parameters().query("item == @name and parameter != 'a'")["value"].to_numpy()
                  for name in r.item_names]
    sizes = [t.size for t in thresholds]
    x = np.concatenate([[r.ability_sd]] + thresholds)

    def f(y):
        parts = np.split(y[1:], np.cumsum(sizes)[:-1])
        return rasch_loglik(X, y[0], parts)

    assert f(x) == pytest.approx(r.loglik, abs=1e-6)
    cov = fd_covariance(f, x)
    np.testing.assert_allclose(r.covariance, cov, rtol=0.03, atol=1e-4)
    assert r.parameter_names[:3] == ("sigma", "LeadPetrol:b1", "LeadPetrol:b2")


def test_partial_credit_intercepts_keep_their_standard_errors(env, env_pcm):
    """c_k does not change between the forms, so neither do its SEs (computed here through the thresholds)."""
    c = irt.fit(env, "pcm", equal_slopes=True)
    for rp, cp, rse, cse in zip(env_pcm.bank.params, c.bank.params, env_pcm.se_params, c.se_params):
        np.testing.assert_array_equal(rp[1:], cp[1:])
        np.testing.assert_allclose(rse[1:], cse[1:], rtol=1e-6)
        assert rp[0] == 1.0 and rse[0] == 0.0


# ------------------------------------------------------------------ abilities in logits everywhere


@pytest.mark.parametrize("method", ["eap", "map", "ml", "wle", "eapsum"])
def test_scores_are_the_common_slope_scores_times_sigma(lsat, lsat_rasch, method):
    c = irt.fit(lsat, "1pl")
    s_r = lsat_rasch.score(lsat, method)
    s_c = c.score(lsat, method)
    sd = lsat_rasch.ability_sd
    np.testing.assert_allclose(s_r.theta, sd * s_c.theta, rtol=1e-6, atol=1e-7)
    np.testing.assert_allclose(s_r.se, sd * s_c.se, rtol=1e-6, atol=1e-7)


def test_eap_uses_the_normal_prior_with_the_estimated_sd_on_the_logit_scale(lsat, lsat_rasch):
    r = lsat_rasch
    sd = r.ability_sd
    x = np.linspace(-6 * sd, 6 * sd, 61)
    L = np.zeros((lsat.matrix.shape[0], x.size))
    for j, b in enumerate(r.difficulty):
        lp = log_categories(x, [b])
        L += lp[:, lsat.matrix[:, j]].T
    post = np.exp(L - L.max(axis=1, keepdims=True)) * np.exp(-0.5 * (x / sd) ** 2)
    post /= post.sum(axis=1, keepdims=True)
    mean = post @ x
    s = r.score(lsat, "eap")
    np.testing.assert_allclose(s.theta, mean, atol=1e-8)
    np.testing.assert_allclose(s.se, np.sqrt(post @ x**2 - mean**2), atol=1e-8)
    # a grid given in logits is used as given
    narrow = r.score(lsat, "eap", theta_range=(-2.0, 2.0))
    assert narrow.theta.max() <= 2.0 and not np.allclose(narrow.theta, s.theta)


def test_probability_and_information_take_logits(lsat_rasch, env_pcm):
    x = np.array([-3.0, -0.5, 0.0, 1.2, 4.0])
    r = lsat_rasch
    P = 1 / (1 + np.exp(-(x[:, None] - r.difficulty[None, :])))
    np.testing.assert_allclose(r.probability(x), P, rtol=1e-12)
    np.testing.assert_allclose(r.information(x), P * (1 - P), rtol=1e-10)
    std = r._standard()
    np.testing.assert_allclose(r.information(x), std.information(x / r.ability_sd) / r.ability_sd**2, rtol=1e-10)
    p = env_pcm
    thresholds = [p.parameters().query("item == @name and parameter != 'a'")["value"].to_numpy()
                  for name in p.item_names]
    expected = np.stack([np.exp(log_categories(x, b)) for b in thresholds], axis=1)
    np.testing.assert_allclose(p.probability(x), expected, rtol=1e-10)
    std = p._standard()
    np.testing.assert_allclose(p.information(x), std.information(x / p.ability_sd) / p.ability_sd**2, rtol=1e-9)


def test_plausible_values_and_simulation_are_in_logits(lsat, lsat_rasch):
    r = lsat_rasch
    pv = r.plausible_values(lsat, 3, seed=4)
    np.testing.assert_allclose(pv, r.ability_sd * r._standard().plausible_values(lsat, 3, seed=4), rtol=1e-12)
    x = np.random.default_rng(0).normal(0.0, r.ability_sd, 20000)
    sim = r.simulate(x, seed=3)
    expected = r.probability(x).mean(axis=0)
    np.testing.assert_allclose(sim.mean(axis=0), expected, atol=4 * np.sqrt(0.25 / 20000))


# ------------------------------------------------------------------ disordered thresholds


def test_disordered_thresholds_are_flagged(env_pcm):
    rng = np.random.default_rng(21)
    truth = [[-1.0, 1.0], [1.0, -1.0], [-0.5, 0.5, 1.5], [0.0, 0.8]]
    gen = irt.IRTModel.from_parameters([1.0] * 4, truth, model="pcm")
    X = gen.simulate(rng.normal(0.0, 1.5, 3000), seed=5)
    r = irt.fit(X, "rasch")
    t = r.items
    assert list(t["disordered"]) == [False, True, False, False]
    for name in r.item_names:
        b = r.parameters().query("item == @name and parameter != 'a'")["value"].to_numpy()
        assert bool(np.any(np.diff(b) <= 0)) == bool(t.loc[name, "disordered"])
    assert "disordered" in next(line for line in r.summary().splitlines() if line.startswith("item2"))
    assert r.ability_sd == pytest.approx(1.5, abs=0.1)
    assert not any(env_pcm.items["disordered"])


# ------------------------------------------------------------------ what has no Rasch form


@pytest.mark.parametrize("model, scale, message", [
    ("2pl", "rasch", "needs one common slope"),
    ("3pl", "rasch", "needs one common slope"),
    ("1pl", "logits", "scale must be 'normal'"),
    ("1pl", True, "scale must be 'normal'"),
])
def test_models_without_a_rasch_form_are_refused(lsat, model, scale, message):
    with pytest.raises(ParameterError, match=message):
        irt.fit(lsat, model, scale=scale)


def test_graded_and_mixed_with_graded_are_refused(env):
    with pytest.raises(ParameterError, match="'graded'"):
        irt.fit(env, "graded", scale="rasch")
    with pytest.raises(ParameterError, match="'gpcm'"):
        irt.fit(env, ["pcm"] * 5 + ["gpcm"], scale="rasch")


def test_rasch_with_missing_answers_and_mixed_item_types():
    rng = np.random.default_rng(8)
    gen = irt.IRTModel.from_parameters([1.0] * 4, [[0.0], [-1.0, 0.5], [0.3], [0.0, 1.0]],
                                       model=["1pl", "pcm", "1pl", "pcm"])
    X = gen.simulate(rng.normal(0.0, 0.8, 1500), seed=9).astype(float)
    X[rng.random(X.shape) < 0.1] = np.nan
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        r = irt.fit(X, ["1pl", "pcm", "1pl", "pcm"], scale="rasch")
        c = irt.fit(X, ["1pl", "pcm", "1pl", "pcm"], equal_slopes=True)
    assert r.loglik == c.loglik and r.ability_sd == pytest.approx(0.8, abs=0.1)
    s = r.score(X, "eap")
    np.testing.assert_allclose(s.theta, r.ability_sd * c.score(X, "eap").theta, rtol=1e-6, atol=1e-8)


def test_rasch_entries_of_a_model_list_select_the_rasch_form(lsat, lsat_rasch):
    r = irt.fit(lsat, ["rasch"] * 5)
    assert r.kind == "rasch" and r.ability_sd == pytest.approx(lsat_rasch.ability_sd, rel=1e-4)
    np.testing.assert_allclose(r.difficulty, lsat_rasch.difficulty, atol=1e-3)


@pytest.mark.parametrize("data, common", [("lsat", dict(model="1pl")), ("env", dict(model="pcm", equal_slopes=True))])
def test_grid_analyses_see_the_same_model_in_both_forms(request, data, common):
    """Limited-information fit and S-X2 integrate over N(0, 1): a Rasch model gives them its common-slope items."""
    X = request.getfixturevalue(data)
    r = irt.fit(X, "rasch")
    c = irt.fit(X, **common)
    rb, cb = r._as_bank(), c._as_bank()
    for p, q in zip(rb.params, cb.params):
        np.testing.assert_allclose(p, q, rtol=1e-12, atol=1e-12)
    assert irt.model_fit(r, X).statistic == pytest.approx(irt.model_fit(c, X).statistic, rel=1e-9)
    np.testing.assert_allclose(np.asarray(irt.item_fit(r, X).table.iloc[:, :4], dtype=float),
                               np.asarray(irt.item_fit(c, X).table.iloc[:, :4], dtype=float), rtol=1e-8)


# ------------------------------------------------------------------ known Rasch parameters


def test_known_rasch_parameters_rebuild_the_fitted_model(env, env_pcm):
    thresholds = [env_pcm.parameters().query("item == @name and parameter != 'a'")["value"].to_numpy()
                  for name in env_pcm.item_names]
    known = irt.IRTModel.from_parameters(difficulty=thresholds, model="rasch", ability_sd=env_pcm.ability_sd,
                                         item_names=env_pcm.item_names, categories=env_pcm.bank.labels)
    assert known.kind == "rasch" and known.ability_sd == env_pcm.ability_sd and known.loglik is None
    x = np.linspace(-5, 5, 11)
    np.testing.assert_allclose(known.probability(x), env_pcm.probability(x), rtol=1e-10)
    for method in ("eap", "wle"):
        np.testing.assert_allclose(known.score(env, method).theta, env_pcm.score(env, method).theta,
                                   rtol=1e-7, atol=1e-8)


def test_known_rasch_items_of_both_kinds():
    m = irt.IRTModel.from_parameters(difficulty=[[-1.0, 1.0], 0.5, [1.0, -0.5, 2.0]], model="rasch",
                                     ability_sd=2.0)
    x = np.array([-2.0, 0.0, 3.0])
    P = m.probability(x)
    for j, b in enumerate([[-1.0, 1.0], [0.5], [1.0, -0.5, 2.0]]):
        np.testing.assert_allclose(P[:, j, :len(b) + 1], np.exp(log_categories(x, b)), rtol=1e-12)
    assert list(m.items["disordered"]) == [False, False, True]
    # the prior of the scores is N(0, 2^2): a person with no answers gets mean 0 and SD about 2
    s = m.score(np.array([[-1, -1, -1]]), "eap")
    assert s.theta[0] == pytest.approx(0.0, abs=1e-9) and s.se[0] == pytest.approx(2.0, rel=1e-3)


@pytest.mark.parametrize("kwargs, message", [
    (dict(difficulty=[0.0, 1.0], model="2pl", discrimination=[1.0, 1.0], ability_sd=2.0), "ability_sd is given"),
    (dict(difficulty=[0.0, 1.0], model="rasch", discrimination=[1.0, 1.0]), "slope 1"),
    (dict(difficulty=[0.0, 1.0], model="rasch", ability_sd=0.0), "ability_sd must be a positive"),
    (dict(difficulty=[0.0, 1.0], model="rasch", ability_sd=True), "ability_sd must be a positive"),
    (dict(difficulty=[0.0, 1e6], model="rasch"), "within ±1000"),
])
def test_known_rasch_parameters_are_checked(kwargs, message):
    with pytest.raises(ParameterError, match=message):
        irt.IRTModel.from_parameters(**kwargs)
