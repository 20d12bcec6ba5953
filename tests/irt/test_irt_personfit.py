"""Person fit: lz (Zh for polytomous items) and Snijders' lz* at estimated abilities.

lz* is checked against the formulas written out here (Snijders, 2001, for
0/1 items with w_j = logit P_j and r_j = P'_j / (P_j Q_j); Sinharay's
category form for polytomous items, with the derivatives of the category
probabilities by central differences and Warm's weight by a difference of
the test information), and its lower-tail p value against the nominal rate
on data simulated from the model: abilities centred at 0 and at -1, with
and without missing answers.
"""

import math

import numpy as np
import pytest

import korvane_irt as irt


def sig(z):
    return 1.0 / (1.0 + np.exp(-z))


def probs(kind, p, t):
    """Category probabilities (K, T) of one item from the textbook formulas."""
    t = np.atleast_1d(np.asarray(t, float))
    if kind == "2pl":  # p = (a, b)
        q = sig(p[0] * (t - p[1]))
        return np.vstack([1 - q, q])
    if kind == "3pl":  # p = (a, b, c)
        q = p[2] + (1 - p[2]) * sig(p[0] * (t - p[1]))
        return np.vstack([1 - q, q])
    if kind == "graded":  # p = (a, d_1 > d_2 > ...), slope-intercept
        star = np.vstack([np.ones_like(t)] + [sig(p[0] * t + d) for d in p[1:]] + [np.zeros_like(t)])
        return star[:-1] - star[1:]
    if kind == "gpcm":
        z = np.vstack([np.zeros_like(t)] + [p[0] * (k + 1) * t + c for k, c in enumerate(p[1:])])
        e = np.exp(z - z.max(axis=0))
        return e / e.sum(axis=0)
    raise AssertionError(kind)


def d_probs(kind, p, t, h=1e-5):
    return (probs(kind, p, t + h) - probs(kind, p, t - h)) / (2 * h)


def information(items, x, t):
    total = 0.0
    for (kind, p), xj in zip(items, x):
        if xj < 0:
            continue
        P, dP = probs(kind, p, t)[:, 0], d_probs(kind, p, t)[:, 0]
        total += np.sum(dP * dP / P)
    return total


def r0(method, items, x, t):
    if method == "ml":
        return 0.0
    if method == "map":
        return -t  # the N(0, 1) prior: d log phi / d theta
    h = 1e-4  # Warm: the derivative of 0.5 log I
    return (information(items, x, t + h) - information(items, x, t - h)) / (2 * h) / (2 * information(items, x, t))


def lz_star_dichotomous(items, x, t, method):
    """Snijders' formula for 0/1 items: W = sum (x - P) w, w = logit P, r = P'/(PQ)."""
    W = num_c = den_c = 0.0
    rows = []
    for (kind, p), xj in zip(items, x):
        if xj < 0:
            continue
        P = probs(kind, p, t)[1, 0]
        dP = d_probs(kind, p, t)[1, 0]
        w, r = math.log(P / (1 - P)), dP / (P * (1 - P))
        W += (xj - P) * w
        num_c += dP * w
        den_c += dP * r
        rows.append((P, w, r))
    c = num_c / den_c
    var = sum((w - c * r) ** 2 * P * (1 - P) for P, w, r in rows)
    return (W + c * r0(method, items, x, t)) / math.sqrt(var)


def lz_star_categories(items, x, t, method):
    """Sinharay's form: w_k = log P_k, r_k = P'_k / P_k, the variance of sum_j w~_j,x_j item by item."""
    num_c = den_c = 0.0
    for (kind, p), xj in zip(items, x):
        if xj < 0:
            continue
        P, dP = probs(kind, p, t)[:, 0], d_probs(kind, p, t)[:, 0]
        num_c += np.sum(dP * np.log(P))
        den_c += np.sum(dP * dP / P)
    c = num_c / den_c
    W = var = 0.0
    for (kind, p), xj in zip(items, x):
        if xj < 0:
            continue
        P, dP = probs(kind, p, t)[:, 0], d_probs(kind, p, t)[:, 0]
        w = np.log(P)
        W += w[xj] - np.sum(P * w)
        wt = w - c * dP / P
        var += np.sum(P * wt ** 2) - np.sum(P * wt) ** 2
    return (W + c * r0(method, items, x, t)) / math.sqrt(var)


def dichotomous_model(n_items, seed, guessing=False):
    rng = np.random.default_rng(seed)
    a, b = rng.uniform(0.7, 2.0, n_items), rng.normal(0, 1, n_items)
    c = rng.uniform(0.1, 0.25, n_items) if guessing else np.zeros(n_items)
    model = irt.IRTModel.from_parameters(a, b, guessing=c if guessing else None)
    kind = "3pl" if guessing else "2pl"
    return model, [(kind, (a[j], b[j], c[j])) for j in range(n_items)]


def polytomous_model(n_items, seed):
    """Alternating graded and GPCM items of four categories."""
    rng = np.random.default_rng(seed)
    kinds, params = [], []
    for j in range(n_items):
        a = rng.uniform(0.8, 2.0)
        if j % 2 == 0:
            kinds.append("graded")
            params.append(np.array([a, *sorted(rng.normal(0, 1.2, 3), reverse=True)]))
        else:
            kinds.append("gpcm")
            params.append(np.array([a, *rng.normal(0, 1, 3)]))
    model = irt.IRTModel.from_parameters(model=kinds, parameters=params, categories=[[0, 1, 2, 3]] * n_items)
    return model, list(zip(kinds, params))


def simulate(model, theta, seed):
    return np.asarray(model._as_bank().simulate(np.asarray(theta, float), seed=seed), dtype=np.int64)


# --- the statistic against its formula ---------------------------------------------------


@pytest.mark.parametrize("method", ["ml", "wle", "map"])
@pytest.mark.parametrize("family", ["2pl", "3pl", "polytomous"])
def test_lz_star_equals_the_formula_at_the_estimate(family, method):
    if family == "polytomous":
        model, items = polytomous_model(8, 3)
        formula = lz_star_categories
    else:
        model, items = dichotomous_model(12, 4, guessing=family == "3pl")
        formula = lz_star_dichotomous
    X = simulate(model, np.random.default_rng(1).normal(size=40), seed=2)
    X[::3, 1] = -1  # missing answers drop out of every sum
    result = irt.person_fit(model, np.where(X < 0, np.nan, X), theta=method)
    scores = model.score(np.where(X < 0, np.nan, X), method=method).theta
    np.testing.assert_allclose(result.theta, scores, rtol=0, atol=0)
    checked = 0
    for i in range(X.shape[0]):
        if not np.isfinite(result.theta[i]):
            assert np.isnan(result.lz_star[i])  # ML of an all-0 or all-1 pattern
            continue
        expected = formula(items, X[i], result.theta[i], method)
        assert result.lz_star[i] == pytest.approx(expected, abs=2e-5), i
        assert result.p_value[i] == pytest.approx(0.5 * math.erfc(-expected / math.sqrt(2)), abs=1e-5)
        checked += 1
    assert checked >= 30
    # the category form reduces to Snijders' logit form for 0/1 items
    if family != "polytomous":
        assert lz_star_categories(items, X[0], 0.3, method) == pytest.approx(
            lz_star_dichotomous(items, X[0], 0.3, method), rel=1e-6)


def test_persons_taken_in_groups_give_the_same_values(monkeypatch):
    from korvane_irt import fitstats

    model, _ = polytomous_model(6, 2)
    X = simulate(model, np.random.default_rng(3).normal(size=50), seed=4).astype(float)
    X[::7, 2] = np.nan
    whole = irt.person_fit(model, X)
    monkeypatch.setattr(fitstats, "PERSON_CELLS", 3 * 6 * 4)  # three persons per group, a ragged last group
    grouped = irt.person_fit(model, X)
    np.testing.assert_array_equal(grouped.lz, whole.lz)
    np.testing.assert_array_equal(grouped.lz_star, whole.lz_star)


@pytest.mark.parametrize("method", ["ml", "wle", "map"])
def test_a_rasch_model_in_logits_gives_the_values_of_the_same_1pl(method):
    """The Rasch form reports abilities in logits (sd times the N(0, 1) scale); the statistics do not
    depend on the scale, so they equal those of the 1PL fitted to the same data."""
    data = irt.datasets.load_lsat6()
    rasch, onepl = irt.fit(data, "rasch"), irt.fit(data, "1pl")
    r, p = irt.person_fit(rasch, data, theta=method), irt.person_fit(onepl, data, theta=method)
    assert not r.notes
    np.testing.assert_allclose(r.theta / rasch.ability_sd, p.theta, atol=1e-6)
    np.testing.assert_allclose(r.lz_star, p.lz_star, atol=1e-6)
    np.testing.assert_allclose(r.lz, p.lz, atol=1e-6)
    assert np.isfinite(r.lz_star).sum() == np.isfinite(p.lz_star).sum() > 600


def test_given_abilities_are_known_and_eap_has_no_correction():
    model, items = dichotomous_model(10, 5)
    X = simulate(model, np.random.default_rng(2).normal(size=30), seed=3)
    theta = np.linspace(-1.5, 1.5, 30)
    given = irt.person_fit(model, X, theta=theta)
    np.testing.assert_array_equal(given.lz_star, given.lz)
    assert given.theta_method == "given" and not given.notes
    eap = irt.person_fit(model, X, theta="eap")
    assert np.all(np.isnan(eap.lz_star)) and np.all(np.isnan(eap.p_value)) and np.isfinite(eap.lz).all()
    assert "wle" in eap.notes[0] and "no p value" in eap.notes[0]
    assert "note:" in repr(eap)


@pytest.mark.parametrize("theta, message", [
    (np.zeros(3), "3 abilities for 30 persons"),
    ([["a", "b"]], "method name"),
    ("median", "method"),
])
def test_abilities_that_do_not_fit_are_refused(theta, message):
    model, _ = dichotomous_model(10, 5)
    X = simulate(model, np.zeros(30), seed=3)
    with pytest.raises(irt.ParameterError, match=message):
        irt.person_fit(model, X, theta=theta)


# --- naming: lz for 0/1 items, Zh with polytomous items ------------------------------------------


@pytest.mark.parametrize("family, name", [("2pl", "lz"), ("polytomous", "Zh"), ("mixed", "Zh")])
def test_the_statistic_is_named_for_the_items(family, name):
    if family == "2pl":
        model, _ = dichotomous_model(6, 1)
    elif family == "polytomous":
        model, _ = polytomous_model(6, 1)
    else:
        model = irt.IRTModel.from_parameters(model=["2pl", "graded", "2pl"],
                                             parameters=[np.array([1.0, 0.2]), np.array([1.2, 0.8, -0.5]),
                                                         np.array([0.9, -0.3])],
                                             categories=[[0, 1], [0, 1, 2], [0, 1]])
    X = simulate(model, np.random.default_rng(0).normal(size=50), seed=1)
    result = irt.person_fit(model, X)
    assert result.name == name and result.theta_method == "wle"
    assert list(result.table.columns) == ["theta", "n_answered", name, name + "*", "p"]
    np.testing.assert_array_equal(result.table[name + "*"].to_numpy(), result.lz_star)
    text = repr(result)
    other = "Zh" if name == "lz" else "lz"
    assert f"({name} and {name}*" in text and f"{name}*:" in text and other not in text


def test_reversed_patterns_are_flagged_and_guttman_patterns_are_not():
    model = irt.IRTModel.from_parameters(np.full(20, 1.5), np.linspace(-2, 2, 20))
    reversed_ = [0] * 10 + [1] * 10  # the hard items right, the easy ones wrong
    guttman = [1] * 10 + [0] * 10
    result = irt.person_fit(model, np.array([reversed_, guttman]), theta="wle")
    assert result.lz_star[0] < -3 and result.p_value[0] < 0.001
    assert result.lz_star[1] > 0 and result.p_value[1] > 0.5
    assert "1 of 2 persons" in repr(result)


# --- the rate on data simulated from the model ---------------------------------------------------


# Excess of the 5 % cut's flag rate over 5 % measured on long simulations (6 x 3,000 persons per condition),
# as the guide states it: the statistic is skewed to the left on short tests and its mean is slightly above 0,
# which the normal p value ignores.  30 0/1 items: 4.4 to 5.6 % (MAP on the 3PL at abilities centred at -1
# is the highest); 20 polytomous items: 5.3 to 7 % (ML at abilities centred at -1 is the highest).
EXCESS = {"2pl": 0.01, "3pl": 0.01, "polytomous": 0.02}


@pytest.mark.parametrize("family", ["2pl", "3pl", "polytomous"])
@pytest.mark.parametrize("mean, holes", [(0.0, 0.0), (-1.0, 0.15)])
def test_the_five_percent_cut_flags_five_percent_of_persons_from_the_model(family, mean, holes):
    """lz* < -1.645 (p < 0.05) on 3,000 simulated persons: 5 % within 3 binomial SEs, plus the documented excess.

    The uncorrected statistic at the same estimates flags far fewer (its
    variance is below 1), which is the fault lz* mends.
    """
    if family == "polytomous":
        model, _ = polytomous_model(20, 11)
    else:
        model, _ = dichotomous_model(30, 12, guessing=family == "3pl")
    rng = np.random.default_rng(13)
    X = simulate(model, rng.normal(mean, 1.0, size=3000), seed=14).astype(float)
    X[rng.random(X.shape) < holes] = np.nan
    for method in ("ml", "wle", "map"):
        result = irt.person_fit(model, X, theta=method)
        ok = np.isfinite(result.p_value)
        n = int(ok.sum())
        assert n > 2800
        rate = float(np.mean(result.p_value[ok] < 0.05))
        se = math.sqrt(0.05 * 0.95 / n)
        assert 0.05 - 3 * se < rate < 0.05 + EXCESS[family] + 3 * se, (method, rate)
        assert np.mean(result.lz[ok] < -1.645) < rate - 0.01, method
