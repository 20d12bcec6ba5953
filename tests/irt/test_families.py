"""Item families: probabilities, derivatives, IRT forms, start values and parameter recovery.

Only NumPy and the families package are used: the families must work without
the compiled korvane module.
"""

from __future__ import annotations

import importlib.util
import sys
from pathlib import Path

import numpy as np
import pytest

try:
    from korvane_irt import families
except ImportError:  # korvane_irt itself needs the compiled module; its families package does not
    _dir = Path(__file__).resolve().parents[2] / "python" / "korvane_irt" / "families"
    _spec = importlib.util.spec_from_file_location("korvane_irt_families", _dir / "__init__.py",
                                                   submodule_search_locations=[str(_dir)])
    assert _spec is not None and _spec.loader is not None
    families = importlib.util.module_from_spec(_spec)
    sys.modules[_spec.name] = families
    _spec.loader.exec_module(families)

get_family = families.get_family

ALL = ("2pl", "1pl", "3pl", "graded", "gpcm", "pcm", "rsm", "nominal")
CASES = [(name, K) for name in ALL for K in (2, 3, 5)
         if get_family(name).min_categories <= K <= get_family(name).max_categories]
THETA = np.linspace(-4.0, 4.0, 9)


def make_params(name: str, K: int, n: int, rng: np.random.Generator) -> np.ndarray:
    """Random parameters of ``n`` items inside the family's domain (rating scale tau_1 = 0, as fixed)."""
    a = rng.uniform(0.6, 2.0, n)
    if name in ("2pl", "1pl"):
        return np.column_stack([a, rng.uniform(-2.0, 2.0, n)])
    if name == "3pl":
        return np.column_stack([a, rng.uniform(-2.0, 2.0, n), rng.uniform(-2.5, -0.5, n)])
    if name == "graded":
        d = 2.5 - np.cumsum(rng.uniform(0.4, 1.5, (n, K - 1)), axis=1)
        return np.column_stack([a, d])
    if name in ("gpcm", "pcm"):
        return np.column_stack([a, rng.normal(0.0, 1.5, (n, K - 1))])
    if name == "rsm":
        tau = np.column_stack([np.zeros(n), rng.normal(0.0, 1.0, (n, K - 2))])
        return np.column_stack([a, rng.normal(0.0, 1.0, n), tau])
    if name == "nominal":
        s = np.arange(1, K - 1) + rng.uniform(-0.4, 0.4, (n, K - 2))
        return np.column_stack([a, s, rng.normal(0.0, 1.0, (n, K - 1))])
    raise AssertionError(name)


def sig(x):
    return 1.0 / (1.0 + np.exp(-x))


def reference_prob(name: str, K: int, params: np.ndarray, theta: np.ndarray) -> np.ndarray:
    """Category probabilities (n, K, Q) from the textbook formulas, without any numerical care."""
    th = theta[None, :]
    a = params[:, 0, None]
    if name in ("2pl", "1pl", "3pl"):
        c = sig(params[:, 2, None]) if name == "3pl" else 0.0
        p1 = c + (1.0 - c) * sig(a * th + params[:, 1, None])
        return np.stack([1.0 - p1, p1], axis=1)
    if name == "graded":
        star = [np.ones((len(params), len(theta)))]
        star += [sig(a * th + params[:, k, None]) for k in range(1, K)]
        star += [np.zeros((len(params), len(theta)))]
        return np.stack([star[k] - star[k + 1] for k in range(K)], axis=1)
    if name in ("gpcm", "pcm"):
        num = [np.exp(a * k * th + (params[:, k, None] if k else 0.0)) for k in range(K)]
    elif name == "rsm":
        # Andrich's form: the numerator of category k is exp(sum_{v<=k} a (theta - loc - tau_v)).
        loc = params[:, 1, None]
        num = [np.exp(sum((a * (th - loc - params[:, 1 + v, None]) for v in range(1, k + 1)),
                          np.zeros((len(params), len(theta))))) for k in range(K)]
    elif name == "nominal":
        s = [0.0] + [params[:, k, None] for k in range(1, K - 1)] + [K - 1.0]
        d = [0.0] + [params[:, K - 2 + k, None] for k in range(1, K)]
        num = [np.exp(a * s[k] * th + d[k]) for k in range(K)]
    else:
        raise AssertionError(name)
    num = np.stack(np.broadcast_arrays(*num), axis=1)
    return num / num.sum(axis=1, keepdims=True)


def central(f, x: np.ndarray, h: float = 1e-5) -> np.ndarray:
    """Central differences of f(x) with respect to each column of x (items are independent), last axis."""
    cols = []
    for j in range(x.shape[1]):
        e = np.zeros_like(x)
        e[:, j] = h
        cols.append((f(x + e) - f(x - e)) / (2.0 * h))
    return np.stack(cols, axis=-1)


# ------------------------------------------------------------------ probabilities


@pytest.mark.parametrize("name,K", CASES)
def test_probabilities_are_the_textbook_formulas_and_sum_to_one(name, K, rng):
    fam = get_family(name)
    params = make_params(name, K, 4, rng)
    theta = np.linspace(-5.0, 5.0, 21)
    logp = fam.log_prob(params, K, theta)
    assert logp.shape == (4, K, 21)
    np.testing.assert_allclose(np.exp(logp).sum(axis=1), 1.0, rtol=0, atol=1e-13)
    np.testing.assert_allclose(np.exp(logp), reference_prob(name, K, params, theta), rtol=1e-10, atol=1e-14)


def _as(name, K, params):
    return get_family(name).log_prob(params, K, THETA)


# Each row: a family written as another one, with the map of its parameters onto the other's.
SPECIAL_CASES = [
    ("gpcm with two categories is the 2PL", "gpcm", 2, "2pl", lambda p: p),
    ("graded with two categories is the 2PL", "graded", 2, "2pl", lambda p: p),
    ("nominal with two categories is the 2PL", "nominal", 2, "2pl", lambda p: p),
    ("the 1PL is the 2PL", "1pl", 2, "2pl", lambda p: p),
    ("the PCM is the GPCM", "pcm", 4, "gpcm", lambda p: p),
    ("nominal with s_k = k is the GPCM", "gpcm", 4, "nominal",
     lambda p: np.column_stack([p[:, 0], np.ones(len(p)), 2.0 * np.ones(len(p)), p[:, 1:]])),
    ("the 3PL with c near 0 is the 2PL", "2pl", 2, "3pl", lambda p: np.column_stack([p, np.full(len(p), -60.0)])),
]


@pytest.mark.parametrize("label,name,K,other,mapping", SPECIAL_CASES, ids=[c[0] for c in SPECIAL_CASES])
def test_special_cases_agree(label, name, K, other, mapping, rng):
    params = make_params(name, K, 5, rng)
    np.testing.assert_allclose(_as(name, K, params), _as(other, K, mapping(params)), rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("K", [2, 3, 5])
def test_rating_scale_is_the_gpcm_with_cumulated_thresholds(K, rng):
    params = make_params("rsm", K, 5, rng)
    params[:, 2] = rng.normal(size=5)          # any tau_1: the identity holds without the pin
    a, loc, tau = params[:, 0, None], params[:, 1, None], params[:, 2:]
    c = -a * (np.arange(1, K)[None, :] * loc + np.cumsum(tau, axis=1))
    np.testing.assert_allclose(_as("rsm", K, params), _as("gpcm", K, np.column_stack([params[:, 0], c])),
                               rtol=1e-12, atol=1e-12)


# log P in the far tails: every row is (family, K, params, theta, category, exact log P).
TAILS = [
    ("2pl", 2, [1.0, 0.0], -800.0, 1, -800.0),
    ("2pl", 2, [1.0, 0.0], 800.0, 0, -800.0),
    ("3pl", 2, [2.0, 0.0, -1.0], 400.0, 0, -800.0 - np.log1p(np.exp(-1.0))),
    ("3pl", 2, [2.0, 0.0, -1.0], -400.0, 1, -np.log1p(np.exp(1.0))),
    # Both cumulative curves deep in the upper tail: sigma(60) - sigma(59) = e^-59 (1 - e^-1) to 1e-25.
    ("graded", 3, [1.0, 60.0, 59.0], 0.0, 1, -59.0 + np.log1p(-np.exp(-1.0))),
    ("graded", 3, [1.0, -50.0, -51.0], 0.0, 1, -50.0 + np.log1p(-np.exp(-1.0))),
    ("graded", 3, [1.0, 1.0, -1.0], 900.0, 0, -901.0),
    ("gpcm", 3, [2.0, 0.0, 0.0], 500.0, 0, -2000.0),
    ("nominal", 3, [1.0, 1.0, 0.0, 0.0], -700.0, 2, -1400.0),
    ("rsm", 3, [1.0, 0.0, 0.0, 0.0], 1000.0, 1, -1000.0),
]


@pytest.mark.parametrize("name,K,params,theta,cat,expected", TAILS)
def test_log_prob_is_exact_far_in_the_tails(name, K, params, theta, cat, expected):
    fam = get_family(name)
    p = np.array([params], dtype=float)
    th = np.array([theta])
    np.testing.assert_allclose(fam.log_prob(p, K, th)[0, cat, 0], expected, rtol=1e-12)
    logp, d1, d2 = fam.param_derivatives(p, K, th)
    assert np.isfinite(logp).all() and np.isfinite(d1).all() and np.isfinite(d2).all()
    prob, dp, d2p = fam.theta_derivatives(p, K, th)
    assert np.isfinite(dp).all() and np.isfinite(d2p).all()
    np.testing.assert_allclose(prob.sum(axis=1), 1.0, rtol=1e-15)


# ------------------------------------------------------------------ derivatives


@pytest.mark.parametrize("name,K", CASES)
def test_param_derivatives_are_the_finite_differences_of_log_prob(name, K, rng):
    fam = get_family(name)
    params = make_params(name, K, 4, rng)
    logp, d1, d2 = fam.param_derivatives(params, K, THETA)
    p = fam.n_params(K)
    assert d1.shape == (4, K, len(THETA), p) and d2.shape == (4, K, len(THETA), p, p)
    np.testing.assert_allclose(logp, fam.log_prob(params, K, THETA), rtol=1e-14, atol=1e-14)
    np.testing.assert_allclose(d1, central(lambda x: fam.log_prob(x, K, THETA), params), rtol=1e-6, atol=1e-7)
    np.testing.assert_allclose(d2, central(lambda x: fam.param_derivatives(x, K, THETA)[1], params),
                               rtol=1e-6, atol=1e-7)
    np.testing.assert_array_equal(d2, np.swapaxes(d2, -1, -2))


@pytest.mark.parametrize("name,K", CASES)
def test_theta_derivatives_are_the_finite_differences_of_the_probabilities(name, K, rng):
    fam = get_family(name)
    params = make_params(name, K, 4, rng)
    h = 1e-5
    prob, d1, d2 = fam.theta_derivatives(params, K, THETA)
    np.testing.assert_allclose(prob, np.exp(fam.log_prob(params, K, THETA)), rtol=1e-13, atol=1e-15)
    up, down = fam.theta_derivatives(params, K, THETA + h), fam.theta_derivatives(params, K, THETA - h)
    np.testing.assert_allclose(d1, (up[0] - down[0]) / (2 * h), rtol=1e-6, atol=1e-9)
    np.testing.assert_allclose(d2, (up[1] - down[1]) / (2 * h), rtol=1e-6, atol=1e-9)


@pytest.mark.parametrize("prior", [(5.0, 17.0), (2.0, 10.0), (1.0, 1.0), (0.5, 3.0)])
def test_three_pl_log_prior_is_the_beta_density_of_the_asymptote(prior, rng):
    fam = families.FAMILIES["3pl"].__class__(prior=prior)
    params = make_params("3pl", 2, 6, rng)
    params[:, 2] = np.linspace(-6.0, 3.0, 6)
    value, grad, hess = fam.log_prior(params, 2)
    c = sig(params[:, 2])
    np.testing.assert_allclose(value, (prior[0] - 1) * np.log(c) + (prior[1] - 1) * np.log(1 - c), rtol=1e-12)
    np.testing.assert_allclose(grad, central(lambda x: fam.log_prior(x, 2)[0], params), rtol=1e-7, atol=1e-9)
    np.testing.assert_allclose(hess, central(lambda x: fam.log_prior(x, 2)[1], params), rtol=1e-7, atol=1e-9)


def test_registered_three_pl_uses_the_beta_5_17_prior_with_mode_one_fifth():
    fam = get_family("3pl")
    g = np.linspace(-3.0, 0.0, 3001)
    params = np.column_stack([np.ones_like(g), np.zeros_like(g), g])
    value = fam.log_prior(params, 2)[0]
    assert abs(sig(g[np.argmax(value)]) - 0.2) < 1e-3
    assert (fam.alpha, fam.beta) == (5.0, 17.0)
    assert not np.any(families.FAMILIES["3pl"].__class__(prior=None).log_prior(params, 2)[0])


@pytest.mark.parametrize("name,K", [c for c in CASES if c[0] != "3pl"])
def test_other_families_have_no_prior(name, K, rng):
    params = make_params(name, K, 3, rng)
    for term in get_family(name).log_prior(params, K):
        assert not np.any(term)


# ------------------------------------------------------------------ IRT form


@pytest.mark.parametrize("name,K", CASES)
def test_irt_form_jacobian_and_round_trip(name, K, rng):
    fam = get_family(name)
    params = make_params(name, K, 5, rng)
    form = fam.to_irt(params, K)
    assert form.values.shape == (5, len(form.names))
    assert form.jacobian.shape == (5, len(form.names), fam.n_params(K))
    np.testing.assert_allclose(form.jacobian, central(lambda x: fam.to_irt(x, K).values, params),
                               rtol=1e-7, atol=1e-9)
    back = fam.from_irt(dict(zip(form.names, form.values.T)), K)
    np.testing.assert_allclose(back, params, rtol=1e-12, atol=1e-12)


def _crossing(name, K, params, form):
    """What the difficulties mean, evaluated at theta = b."""
    fam = get_family(name)
    n = len(params)
    if name in ("2pl", "1pl", "3pl"):
        b = form.values[:, 1]
        c = form.values[:, 2] if name == "3pl" else np.zeros(n)
        p1 = np.array([np.exp(fam.log_prob(params[i:i + 1], K, b[i:i + 1]))[0, 1, 0] for i in range(n)])
        return p1, (1.0 + c) / 2.0          # halfway between the asymptotes
    out, want = [], []
    for i in range(n):
        for k in range(1, K):
            prob = np.exp(fam.log_prob(params[i:i + 1], K, form.values[i, k:k + 1]))[0, :, 0]
            if name == "graded":                      # P(X >= k) = 1/2
                out.append(prob[k:].sum())
                want.append(0.5)
            else:                                     # categories k - 1 and k equally likely
                out.append(prob[k])
                want.append(prob[k - 1])
    return np.array(out), np.array(want)


@pytest.mark.parametrize("name,K", [c for c in CASES if c[0] != "nominal"])
def test_difficulties_are_where_the_curves_cross(name, K, rng):
    params = make_params(name, K, 4, rng)
    form = get_family(name).to_irt(params, K)
    np.testing.assert_array_equal(form.values[:, 0], params[:, 0])
    got, want = _crossing(name, K, params, form)
    np.testing.assert_allclose(got, want, rtol=1e-10)


def test_nominal_irt_form_is_its_own_parameters(rng):
    fam = get_family("nominal")
    params = make_params("nominal", 4, 3, rng)
    form = fam.to_irt(params, 4)
    assert form.names == ("a", "s1", "s2", "d1", "d2", "d3")
    np.testing.assert_array_equal(form.values, params)


@pytest.mark.parametrize("name,K,values,expected", [
    ("1pl", 2, {"b": [0.5, -1.0]}, [[1.0, -0.5], [1.0, 1.0]]),
    ("pcm", 3, {"b1": [0.5], "b2": [1.5]}, [[1.0, -0.5, -2.0]]),
    ("rsm", 3, {"b1": [0.5], "b2": [1.5]}, [[1.0, 0.5, 0.0, 1.0]]),
    ("rsm", 3, {"a": [2.0], "loc": [1.0], "b1": [0.5], "b2": [1.5]}, [[2.0, 1.0, -0.5, 0.5]]),
    ("3pl", 2, {"a": [2.0], "b": [1.0], "c": [0.25]}, [[2.0, -2.0, -np.log(3.0)]]),
    ("graded", 3, {"a": [2.0], "b1": [-1.0], "b2": [1.0]}, [[2.0, 2.0, -2.0]]),
])
def test_from_irt_values_and_defaults(name, K, values, expected):
    got = get_family(name).from_irt({k: np.array(v) for k, v in values.items()}, K)
    np.testing.assert_allclose(got, expected, rtol=1e-14)


@pytest.mark.parametrize("name,K,values,error", [
    ("2pl", 2, {"b": np.array([0.0])}, KeyError),
    ("gpcm", 3, {"b1": np.array([0.0]), "b2": np.array([1.0])}, KeyError),
    ("3pl", 2, {"a": np.array([1.0]), "b": np.array([0.0])}, KeyError),
    ("3pl", 2, {"a": np.array([1.0]), "b": np.array([0.0]), "c": np.array([1.0])}, ValueError),
    ("graded", 3, {"a": np.array([1.0, 2.0]), "b1": np.array([0.0, 1.0]), "b2": np.array([1.0, 2.0, 3.0])},
     ValueError),
])
def test_from_irt_rejects_missing_or_impossible_values(name, K, values, error):
    with pytest.raises(error):
        get_family(name).from_irt(values, K)


# ------------------------------------------------------------------ domain, layout, registry


@pytest.mark.parametrize("params,expected", [
    ([1.0, 2.0, 1.0, -1.0], True),
    ([-1.0, 2.0, 1.0, -1.0], True),          # a negative slope keeps the cumulative curves ordered
    ([1.0, 2.0, 2.0, -1.0], False),
    ([1.0, -1.0, 1.0, 2.0], False),
    ([1.0, 2.0, np.nan, -1.0], False),
    ([np.inf, 2.0, 1.0, -1.0], False),
])
def test_graded_domain_needs_strictly_decreasing_intercepts(params, expected):
    assert get_family("graded").valid(np.array([params]), 4)[0] == expected


@pytest.mark.parametrize("name,K", CASES)
def test_non_finite_parameters_are_invalid(name, K, rng):
    fam = get_family(name)
    params = make_params(name, K, 3, rng)
    params[1, -1] = np.nan
    params[2, 0] = -np.inf
    np.testing.assert_array_equal(fam.valid(params, K), [True, False, False])


@pytest.mark.parametrize("name,K,shared_names,fixed", [
    ("2pl", 2, (), {}),
    ("1pl", 2, ("a",), {}),
    ("3pl", 2, (), {}),
    ("graded", 4, (), {}),
    ("gpcm", 4, (), {}),
    ("pcm", 4, ("a",), {}),
    ("rsm", 4, ("a", "tau1", "tau2", "tau3"), {"tau1": 0.0}),
    ("rsm", 2, ("a", "tau1"), {"tau1": 0.0}),
    ("nominal", 4, (), {}),
])
def test_shared_and_fixed_positions(name, K, shared_names, fixed):
    fam = get_family(name)
    names = fam.param_names(K)
    assert tuple(names[i] for i in fam.shared(K)) == shared_names
    assert {names[i]: v for i, v in fam.fixed(K).items()} == fixed
    assert names[fam.slope_index] == "a"


@pytest.mark.parametrize("alias,name", [
    ("GRM", "graded"), ("samejima", "graded"), ("Generalized Partial Credit", "gpcm"),
    ("partial credit", "pcm"), ("Rating Scale", "rsm"), ("bock", "nominal"), ("2PL", "2pl"),
    ("rasch", "1pl"),
])
def test_aliases_find_the_family(alias, name):
    assert get_family(alias) is families.FAMILIES[name]


def test_registry_lists_every_family_and_rejects_unknown_names():
    assert set(families.family_names()) == set(ALL)
    with pytest.raises(KeyError):
        get_family("4pl")


@pytest.mark.parametrize("name,K,shape", [
    ("2pl", 3, (2, 2)),            # a dichotomous family with three categories
    ("2pl", 2, (2, 3)),
    ("graded", 3, (2, 4)),
    ("nominal", 4, (6,)),
])
def test_wrong_shapes_are_refused(name, K, shape):
    with pytest.raises(ValueError):
        get_family(name).log_prob(np.ones(shape), K, THETA)


# ------------------------------------------------------------------ start values


PROPORTIONS = {
    2: np.array([[0.5, 0.5], [0.02, 0.98], [1.0, 0.0], [0.0, 1.0], [0.9, 0.1], [np.nan, np.nan]]),
    3: np.array([[1 / 3, 1 / 3, 1 / 3], [0.0, 0.0, 1.0], [0.7, 0.0, 0.3], [0.1, 0.8, 0.1],
                 [1.0, 0.0, 0.0], [0.0, 0.5, 0.5]]),
    5: np.array([[0.2] * 5, [0.0, 0.0, 0.0, 0.0, 1.0], [0.5, 0.0, 0.0, 0.0, 0.5], [0.9, 0.1, 0.0, 0.0, 0.0],
                 [0.1, 0.2, 0.4, 0.2, 0.1], [0.0, 0.25, 0.25, 0.25, 0.25]]),
}
ITEM_REST = np.array([0.5, 0.99, 0.0, -0.3, np.nan, 0.03])
EXPECTED_SLOPE = np.array([1.7 * 0.5 / np.sqrt(0.75), 3.0, 1.0, 1.0, 1.0, 1.0])


@pytest.mark.parametrize("name,K", CASES)
def test_start_values_are_valid_even_for_empty_categories(name, K):
    fam = get_family(name)
    start = fam.start(K, PROPORTIONS[K], ITEM_REST)
    assert start.shape == (6, fam.n_params(K))
    assert fam.valid(start, K).all()
    np.testing.assert_allclose(start[:, fam.slope_index], EXPECTED_SLOPE, rtol=1e-12)
    for pos, value in fam.fixed(K).items():
        np.testing.assert_array_equal(start[:, pos], value)
    assert np.isfinite(fam.log_prob(start, K, THETA)).all()


@pytest.mark.parametrize("name,K", CASES)
def test_start_values_reproduce_the_observed_proportions_roughly(name, K, rng):
    fam = get_family(name)
    truth = make_params(name, K, 6, rng)
    nodes = np.linspace(-6.0, 6.0, 121)
    w = np.exp(-0.5 * nodes**2)
    w /= w.sum()
    marginal = np.exp(fam.log_prob(truth, K, nodes)) @ w
    start = fam.start(K, marginal, np.full(6, 0.45))
    fitted = np.exp(fam.log_prob(start, K, nodes)) @ w
    floor = 0.4 if name == "3pl" else 0.15        # the 3PL start assumes c = 0.2 whatever the truth
    assert np.max(np.abs(fitted - marginal)) < floor


# ------------------------------------------------------------------ parameter recovery by EM

NODES = np.linspace(-6.0, 6.0, 41)
LOG_WEIGHTS = -0.5 * NODES**2 - np.log(np.sum(np.exp(-0.5 * NODES**2)))


def simulate(name, K, truth, n_persons, rng):
    theta = rng.standard_normal(n_persons)
    prob = reference_prob(name, K, truth, theta)                  # (n, K, N)
    cum = np.cumsum(prob, axis=1)
    u = rng.random((truth.shape[0], 1, n_persons))
    return np.minimum((u > cum).sum(axis=1), K - 1).T              # (N, n)


def em_fit(fam, K, X, max_iter=500, tol=1e-6):
    """Marginal maximum (posterior) likelihood by EM on a 41-node grid; returns estimates and XPD standard errors."""
    n_persons, n = X.shape
    onehot = (X[:, :, None] == np.arange(K)).astype(float)         # (N, n, K)
    proportions = onehot.mean(axis=0)
    total = X.sum(axis=1)
    item_rest = np.array([np.corrcoef(X[:, j], total - X[:, j])[0, 1] for j in range(n)])
    params = fam.start(K, proportions, item_rest)
    free = np.array([i for i in range(fam.n_params(K)) if i not in fam.fixed(K)])

    def objective(x, r):
        return np.einsum("jkq,jkq->j", r, fam.log_prob(x, K, NODES)) + fam.log_prior(x, K)[0]

    def posterior(x):
        L = np.einsum("ijk,jkq->iq", onehot, fam.log_prob(x, K, NODES)) + LOG_WEIGHTS
        top = L.max(axis=1, keepdims=True)
        return np.exp(L - top - np.log(np.exp(L - top).sum(axis=1, keepdims=True)))

    for _ in range(max_iter):
        post = posterior(params)
        r = np.einsum("ijk,iq->jkq", onehot, post)
        old = params.copy()
        for _newton in range(2):
            _, d1, d2 = fam.param_derivatives(params, K, NODES)
            _, pg, ph = fam.log_prior(params, K)
            g = (np.einsum("jkq,jkqp->jp", r, d1) + pg)[:, free]
            H = (np.einsum("jkq,jkqpr->jpr", r, d2) + ph)[:, free][:, :, free]
            vals, vecs = np.linalg.eigh(-H)
            vals = np.maximum(np.abs(vals), 1e-3)                 # a descent-safe Newton direction
            step = np.einsum("jab,jb,jcb,jc->ja", vecs, 1.0 / vals, vecs, g)
            base = objective(params, r)
            t = np.ones(n)
            for _half in range(30):
                trial = params.copy()
                trial[:, free] += t[:, None] * step
                ok = fam.valid(trial, K) & (objective(trial, r) >= base - 1e-12)
                if ok.all():
                    break
                t = np.where(ok, t, t / 2.0)
            params = trial
        if np.max(np.abs(params - old)) < tol:
            break
    # Standard errors from the cross-products of the persons' score vectors (and the prior's curvature).
    post = posterior(params)
    _, d1, _ = fam.param_derivatives(params, K, NODES)
    scores = np.concatenate([np.einsum("iq,iqp->ip", post, d1[j][X[:, j]])[:, free] for j in range(n)], axis=1)
    info = scores.T @ scores
    ph = fam.log_prior(params, K)[2][:, free][:, :, free]
    m = len(free)
    for j in range(n):
        info[j * m:(j + 1) * m, j * m:(j + 1) * m] -= ph[j]
    se = np.sqrt(np.diag(np.linalg.inv(info))).reshape(n, m)
    return params, se, free


# Each row: family, K, true parameters of six items, and a ceiling on their standard errors with
# 3,000 persons (so that "within four standard errors" is a real constraint).
RECOVERY = [
    ("2pl", 2, 0.2, [[0.8, 1.5], [1.2, 0.5], [1.6, 0.0], [2.0, -0.8], [1.0, -1.5], [1.4, 1.0]]),
    ("3pl", 2, 0.7, [[1.4, 0.5, -1.4], [1.8, 0.0, -1.4], [2.0, -1.0, -1.4],
                [1.5, -1.5, -1.4], [1.2, 1.0, -1.4], [2.2, -0.5, -1.4]]),
    ("graded", 4, 0.15, [[0.8, 2.0, 0.5, -1.0], [1.2, 1.5, 0.0, -1.5], [1.6, 2.5, 1.0, -0.5],
                   [2.0, 1.0, -0.5, -2.0], [1.0, 3.0, 1.5, 0.0], [1.4, 0.5, -1.0, -2.5]]),
    ("gpcm", 4, 0.25, [[0.8, 1.0, 1.5, 1.0], [1.2, 0.5, 0.5, -0.5], [1.6, 1.5, 2.0, 1.5],
                 [2.0, 0.0, -0.5, -2.0], [1.0, 1.0, 0.5, -0.5], [1.4, -0.5, -0.5, -1.5]]),
    ("rsm", 4, 0.2, [[0.8, 0.5, 0.0, -0.5, 0.6], [1.2, -0.5, 0.0, -0.2, 0.3], [1.6, 0.0, 0.0, -0.8, 1.0],
                [2.0, 1.0, 0.0, 0.2, 0.5], [1.0, -1.0, 0.0, -0.4, 0.9], [1.4, 0.3, 0.0, 0.0, 0.4]]),
    ("nominal", 3, 0.15, [[1.0, 0.6, 1.0, 0.5], [1.2, 1.3, 0.5, 0.0], [1.6, 0.9, 1.0, 0.5],
                    [0.8, 1.1, -0.5, -0.5], [1.4, 0.4, 0.5, 1.0], [1.0, 1.0, 0.0, -1.0]]),
]


@pytest.mark.parametrize("name,K,max_se,truth", RECOVERY, ids=[c[0] for c in RECOVERY])
def test_em_recovers_simulated_parameters(name, K, max_se, truth):
    fam = get_family(name)
    truth = np.array(truth, dtype=float)
    rng = np.random.default_rng(sum(map(ord, name)))
    X = simulate(name, K, truth, 3000, rng)
    est, se, free = em_fit(fam, K, X)
    err = est[:, free] - truth[:, free]
    assert np.all(np.abs(err) < 4.0 * se), (err / se).round(2)
    assert np.all(se < max_se)
