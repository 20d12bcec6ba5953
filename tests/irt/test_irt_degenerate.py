"""Degenerate data: runaway estimates are flagged by item and rule, and priors= makes them finite.

Every scenario is data on which marginal maximum likelihood has no finite,
identified maximum (five persons, Guttman patterns, an item 199 of 200 get
right, two items, persons who answer everything right or wrong, a graded
item whose top category one person uses).  The checks against the package
are computed here with NumPy: the marginal log-likelihood on the same
grid, the log prior densities, numerical gradients and Hessians.
"""

from __future__ import annotations

import math
import warnings

import numpy as np
import pytest

import korvane_irt as irt

# --- data ------------------------------------------------------------------------


def simulate_2pl(n, a, b, seed):
    rng = np.random.default_rng(seed)
    theta = rng.standard_normal(n)
    p = 1.0 / (1.0 + np.exp(-np.asarray(a)[None] * (theta[:, None] - np.asarray(b)[None])))
    return (rng.random(p.shape) < p).astype(np.int32)


def five_persons():
    return np.array([[1, 0, 1, 1, 0], [1, 1, 1, 0, 0], [0, 0, 1, 0, 1], [1, 1, 1, 1, 0], [0, 1, 0, 0, 0]])


def guttman():
    patterns = np.tril(np.ones((6, 5), dtype=np.int32), -1)  # 0, 1, ..., 5 items right, easiest first
    return np.repeat(patterns, 20, axis=0)


def nearly_all_right():
    X = simulate_2pl(200, [1.0] * 6, [0.0, -0.5, 0.5, 1.0, -1.0, 0.0], 3)
    X[:, 5] = 1
    X[7, 5] = 0  # item6: 199 of 200 right
    return X


def two_items():
    return simulate_2pl(200, [1.2, 0.8], [0.0, 0.5], 4)


def extreme_persons():
    # 30 persons answer everything right, 30 everything wrong, 6 answer some
    return np.vstack([np.ones((30, 4), np.int32), np.zeros((30, 4), np.int32),
                      simulate_2pl(6, [1.0] * 4, [0.0] * 4, 0)])


def graded_top_category():
    # item4's categories follow the other items' sum exactly; its top category is one person's
    rng = np.random.default_rng(0)
    theta = rng.standard_normal(60)
    Y = np.clip(np.round(theta[:, None] + rng.normal(0, 0.8, (60, 4)) + 1.5), 0, 3).astype(np.int32)
    order = np.argsort(Y[:, :3].sum(axis=1) + 0.01 * theta)
    cat = np.zeros(60, np.int32)
    cat[order[20:]] = 1
    cat[order[40:]] = 2
    cat[order[-1]] = 3
    Y[:, 3] = cat
    return Y


# --- independent computations ----------------------------------------------------


def grid(n=61):
    nodes = np.linspace(-6.0, 6.0, n)
    w = np.exp(-0.5 * nodes ** 2)
    return nodes, w / w.sum()


def loglik_2pl(X, a, d):
    """sum_i log sum_q w_q prod_j P_j(theta_q)^x (1 - P_j)^(1 - x), P = 1 / (1 + exp(-(a theta + d)))."""
    nodes, w = grid()
    z = np.asarray(a)[None, :] * nodes[:, None] + np.asarray(d)[None, :]  # (Q, J)
    lp1 = -np.logaddexp(0.0, -z)
    lp0 = -np.logaddexp(0.0, z)
    L = X @ lp1.T + (1 - X) @ lp0.T  # (n, Q)
    m = L.max(axis=1, keepdims=True)
    return float(np.sum(m[:, 0] + np.log(np.exp(L - m) @ w)))


def log_normal_pdf(x, mean, sd):
    return -0.5 * ((x - mean) / sd) ** 2 - math.log(sd * math.sqrt(2.0 * math.pi))


def log_lognormal_pdf(x, mu, sigma):
    return -np.log(x) - 0.5 * ((np.log(x) - mu) / sigma) ** 2 - math.log(sigma * math.sqrt(2.0 * math.pi))


def log_prior(kind, x, loc, scale):
    return np.sum(log_lognormal_pdf(x, loc, scale) if kind == "lognormal" else log_normal_pdf(x, loc, scale))


def numeric_gradient(f, x, h=1e-5):
    g = np.empty_like(x)
    for i in range(x.size):
        e = np.zeros_like(x)
        e[i] = h
        g[i] = (f(x + e) - f(x - e)) / (2 * h)
    return g


def numeric_hessian(f, x, h=1e-4):
    k = x.size
    H = np.empty((k, k))
    for i in range(k):
        ei = np.zeros(k)
        ei[i] = h
        for j in range(i, k):
            ej = np.zeros(k)
            ej[j] = h
            H[i, j] = H[j, i] = (f(x + ei + ej) - f(x + ei - ej) - f(x - ei + ej) + f(x - ei - ej)) / (4 * h * h)
    return H


def fit_quiet(X, model, **kw):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", irt.DataWarning)
        return irt.fit(X, model, **kw)


# --- each scenario is flagged by item and rule -------------------------------------

# (data, model, {flagged item: rule it must carry}, items that must stay clean, words of se_note)
SCENARIOS = [
    pytest.param(five_persons, "1pl", {"item3": "threshold", "item5": "threshold", "item1": "se"}, [],
                 "standard errors above 10", id="five persons 1pl"),
    pytest.param(five_persons, "2pl", {"item1": "slope"}, [], "not positive definite", id="five persons 2pl"),
    pytest.param(five_persons, "3pl", {"item3": "slope", "item4": "threshold"}, ["item1", "item2", "item5"],
                 "not positive definite", id="five persons 3pl"),
    pytest.param(guttman, "2pl", {"item1": "slope", "item3": "slope", "item5": "slope"}, [],
                 "standard errors above 10", id="guttman 2pl"),
    pytest.param(guttman, "1pl", {"item2": "slope"}, [], "standard errors above 10", id="guttman 1pl"),
    pytest.param(nearly_all_right, "2pl", {"item6": "slope"}, ["item1", "item2", "item3", "item4", "item5"],
                 "not positive definite", id="199 of 200 2pl"),
    pytest.param(two_items, "2pl", {"item1": "information", "item2": "information"}, [],
                 "not positive definite", id="two items 2pl"),
    pytest.param(extreme_persons, "1pl", {"item1": "slope", "item4": "slope"}, [], "not positive definite",
                 id="all right or all wrong 1pl"),
    pytest.param(extreme_persons, "2pl", {"item2": "slope"}, [], "not positive definite",
                 id="all right or all wrong 2pl"),
    pytest.param(graded_top_category, "graded", {"item4": "slope"}, ["item1", "item2", "item3"],
                 "not positive definite", id="graded item, one person in its top category"),
]


@pytest.mark.parametrize("make, model, flagged, clean, note", SCENARIOS)
def test_runaway_estimates_are_warned_by_item_and_rule(make, model, flagged, clean, note):
    X = make()
    with pytest.warns(irt.DataWarning, match="estimates that cannot be trusted") as record:
        warnings.filterwarnings("ignore", "the EM did not converge", irt.DataWarning)
        warnings.simplefilter("error", RuntimeWarning)  # no NumPy warnings from the runaway steps
        m = irt.fit(X, model)
    texts = [str(w.message) for w in record if "cannot be trusted" in str(w.message)]
    assert len(texts) == 1  # one warning for the whole fit
    for item, rule in flagged.items():
        assert item in texts[0] and f"rule '{rule}'" in texts[0]
    flags = dict(zip(m.item_names, m.flags))
    for item, rule in flagged.items():
        assert rule in flags[item].split(",")
    assert all(flags[item] == "" for item in clean)
    assert m.converged is False
    assert m.warnings and " ".join(m.warnings) in texts[0]
    assert note in m.se_note
    # SEs that could not be estimated are NaN, never 1e5 printed as a number
    for j, item in enumerate(m.item_names):
        if flags[item] and model != "graded":
            assert np.isnan(m.se_difficulty[j])
    finite = [s for s in (m.se_discrimination, m.se_difficulty) if s is not None]
    assert all(np.all(np.isnan(s) | (s <= 10.0)) for s in finite)
    items = m.items
    assert list(np.asarray(items["flag"])) == list(m.flags)
    text = m.summary()
    assert any(f"flagged: {flags[item]}" in line and line.startswith(item) for item in flagged
               for line in text.splitlines())
    assert "warning: " in text and "standard errors not available" in text


@pytest.mark.parametrize("make, model, flagged, clean, note", SCENARIOS)
def test_priors_make_the_same_data_finite(make, model, flagged, clean, note):
    X = make()
    with warnings.catch_warnings():
        warnings.simplefilter("error", irt.DataWarning)
        m = irt.fit(X, model, priors="weak")
    assert m.converged is True and m.warnings == () and set(m.flags) == {""} and m.se_note is None
    a = m.discrimination
    assert np.all(np.isfinite(a)) and np.all(np.abs(a) < 10.0)
    assert np.all(np.isfinite(m.se_discrimination)) and np.all(np.asarray(m.se_discrimination) < 10.0)
    for j in range(m.n_items):
        assert np.all(np.isfinite(m.se_irt[j])) and np.all(np.isfinite(m.se_params[j]))
    assert m.priors == "slope lognormal(0, 0.5), intercept normal(0, 2)"
    assert "priors: slope lognormal(0, 0.5)" in m.summary()


def test_slope_rule_names_a_likelihood_that_is_flat_along_the_slope():
    # independent of the rules: along the flagged item's own ray (a, d) -> 2 (a, d) the likelihood
    # hardly changes, so the data do not bound its slope; an ordinary item's likelihood falls
    X = nearly_all_right()
    m = fit_quiet(X, "2pl")
    a = np.asarray(m.discrimination, dtype=float)
    d = -a * np.asarray(m.difficulty, dtype=float)
    base = loglik_2pl(X, a, d)
    assert base == pytest.approx(m.loglik, abs=1e-6)
    for j, flag in enumerate(m.flags):
        a2, d2 = a.copy(), d.copy()
        a2[j] *= 2.0
        d2[j] *= 2.0
        if flag:
            assert abs(loglik_2pl(X, a2, d2) - base) < 1e-2
        else:
            assert loglik_2pl(X, a2, d2) < base - 1.0


def test_two_item_2pl_is_saturated_so_its_information_is_singular():
    # four parameters for three free pattern proportions: the fitted pattern probabilities equal
    # the observed proportions, and a direction in the parameters changes nothing
    X = two_items()
    m = fit_quiet(X, "2pl")
    nodes, w = grid()
    a = np.asarray(m.discrimination)
    d = -a * np.asarray(m.difficulty)
    P = 1.0 / (1.0 + np.exp(-(a[None] * nodes[:, None] + d[None])))
    for pattern in ([0, 0], [0, 1], [1, 0], [1, 1]):
        prob = float(np.prod(np.where(np.array(pattern)[None] == 1, P, 1 - P), axis=1) @ w)
        observed = float(np.mean(np.all(X == pattern, axis=1)))
        assert prob == pytest.approx(observed, abs=2e-4)
    assert m.flags == ("information", "information")
    assert np.all(np.isnan(m.covariance)) and np.all(np.isnan(m.se_discrimination))


def test_ordinary_data_are_not_flagged():
    # the 1PL on the 199-of-200 data is identified (b of item6 about -6.6 with SE 1.5): nothing fires
    m = irt.fit(nearly_all_right(), "1pl")
    assert m.converged is True and m.warnings == () and set(m.flags) == {""}
    assert m.difficulty[5] < -5.0 and 1.0 < m.se_difficulty[5] < 2.0
    lsat = irt.fit(irt.datasets.load_lsat6(), "2pl")
    assert lsat.converged and set(lsat.flags) == {""} and lsat.loglik == pytest.approx(-2466.65, abs=0.01)


# --- the priors' mathematics -----------------------------------------------------------

WEAK = {"slope": ("lognormal", 0.0, 0.5), "intercept": ("normal", 0.0, 2.0)}
NORMAL_SLOPE = {"slope": ("normal", 1.0, 0.5), "intercept": ("normal", 0.0, 3.0)}


@pytest.mark.parametrize("make, model, priors", [
    pytest.param(five_persons, "2pl", "weak", id="five persons 2pl weak"),
    pytest.param(five_persons, "1pl", WEAK, id="five persons 1pl, one prior on the common slope"),
    pytest.param(two_items, "2pl", NORMAL_SLOPE, id="two items 2pl, normal slope prior"),
    pytest.param(five_persons, "2pl", {"slope": ("lognormal", 0.0, 1.0)}, id="slope prior only"),
])
def test_penalised_fit_is_the_maximum_and_its_ses_the_curvature(make, model, priors):
    X = make()
    chosen = WEAK if priors == "weak" else priors
    m = fit_quiet(X, model, priors=priors, tol=1e-9, loglik_tol=1e-14, max_iter=5000)
    J = X.shape[1]
    a = np.asarray(m.discrimination, dtype=float)
    d = np.array([m.bank.params[j][1] for j in range(J)])
    one = model == "1pl"

    def unpack(x):
        return (np.full(J, x[0]), x[1:]) if one else (x[:J], x[J:])

    def penalised(x):
        aa, dd = unpack(x)
        total = loglik_2pl(X, aa, dd)
        if "slope" in chosen:
            total += log_prior(chosen["slope"][0], x[:1] if one else aa, *chosen["slope"][1:])
        if "intercept" in chosen:
            total += log_prior(chosen["intercept"][0], dd, *chosen["intercept"][1:])
        return total

    x = np.concatenate([[a[0]], d]) if one else np.concatenate([a, d])
    assert m.loglik == pytest.approx(loglik_2pl(X, *unpack(x)), abs=1e-8)  # the data's log-likelihood
    grad = numeric_gradient(penalised, x)
    assert np.max(np.abs(grad)) < 1e-3
    # moving any parameter lowers the penalised objective: a maximum, not a saddle
    H = numeric_hessian(penalised, x)
    assert np.all(np.linalg.eigvalsh(H) < 0)
    cov = np.linalg.inv(-H)
    se = np.sqrt(np.diag(cov))
    se_a = np.array([m.se_params[j][0] for j in range(J)])
    se_d = np.array([m.se_params[j][1] for j in range(J)])
    np.testing.assert_allclose(se_a, se[0] if one else se[:J], rtol=0.02)
    np.testing.assert_allclose(se_d, se[1:] if one else se[J:], rtol=0.02)
    # b = -d / a by the delta method from the numerical covariance
    se_b = []
    for j in range(J):
        ia, id_ = (0, 1 + j) if one else (j, J + j)
        g = np.array([d[j] / a[j] ** 2, -1.0 / a[j]])
        sub = cov[np.ix_([ia, id_], [ia, id_])]
        se_b.append(math.sqrt(g @ sub @ g))
    np.testing.assert_allclose(m.se_difficulty, se_b, rtol=0.02)


def test_priors_leave_ordinary_estimates_close_and_pull_toward_the_prior():
    # LSAT6 (1000 persons): the weak prior moves the slopes toward the lognormal(0, 0.5) mode
    # exp(-0.25), a little; the locations stay where the data put them
    X = irt.datasets.load_lsat6().matrix
    ml = irt.fit(X, "2pl")
    mp = irt.fit(X, "2pl", priors="weak")
    mode = -0.25
    assert np.all(np.abs(np.log(mp.discrimination) - mode) <= np.abs(np.log(ml.discrimination) - mode) + 1e-9)
    np.testing.assert_allclose(mp.discrimination, ml.discrimination, rtol=0.25)
    np.testing.assert_allclose(mp.difficulty, ml.difficulty, atol=0.3)
    assert mp.loglik < ml.loglik  # the ML fit maximises the unpenalised log-likelihood


def test_a_prior_that_leaves_the_slope_free_still_reports_the_runaway_slope():
    # an intercept prior alone does not bound a Guttman item's slope: the fit says so
    with pytest.warns(irt.DataWarning, match=r"item3 \(a = .*Stronger priors"):
        warnings.filterwarnings("ignore", "the EM did not converge", irt.DataWarning)
        m = irt.fit(guttman(), "2pl", priors={"intercept": ("normal", 0.0, 2.0)})
    assert m.flags[2].startswith("slope") and m.converged is False


@pytest.mark.parametrize("kwargs, words", [
    (dict(priors="strong"), "priors must be 'weak', a dict or None"),
    (dict(priors=[("lognormal", 0, 1)]), "priors must be 'weak', a dict or None"),
    (dict(priors={"difficulty": ("normal", 0, 1)}), "use 'slope' and 'intercept'"),
    (dict(priors={"slope": ("gamma", 1.0, 1.0)}), r"priors\['slope'\] must be \('lognormal' or 'normal'"),
    (dict(priors={"intercept": ("lognormal", 0.0, 1.0)}), r"priors\['intercept'\] must be \('normal'"),
    (dict(priors={"slope": ("normal", 0.0, 0.0)}), "positive scale"),
    (dict(priors={"slope": ("normal", float("nan"), 1.0)}), "finite location"),
    (dict(priors="weak", start={"discrimination": [1.0] * 5}), "start is not used"),
    (dict(priors="weak", model="3pl", guessing_prior=(2.0, 8.0)), "keeps the Beta"),
])
def test_prior_options_are_checked(kwargs, words):
    kwargs = dict(kwargs)
    model = kwargs.pop("model", "2pl")
    with pytest.raises(irt.ParameterError, match=words):
        irt.fit(irt.datasets.load_lsat6().matrix, model, **kwargs)


def test_graded_intercept_prior_is_counted_once_per_threshold():
    # the graded fit with priors maximises loglik + lognormal(a) + sum_k normal(d_k), item by item
    Y = graded_top_category()
    m = fit_quiet(Y, "graded", priors="weak", tol=1e-9, loglik_tol=1e-14, max_iter=5000)
    nodes, w = grid()

    def loglik(params):
        total_L = np.zeros((Y.shape[0], nodes.size))
        for j in range(Y.shape[1]):
            aj, dj = params[j][0], params[j][1:]
            cum = 1.0 / (1.0 + np.exp(-(aj * nodes[None, :] + dj[:, None])))  # (K-1, Q)
            cum = np.vstack([np.ones(nodes.size), cum, np.zeros(nodes.size)])
            probs = cum[:-1] - cum[1:]
            total_L += np.log(probs[Y[:, j]])
        mx = total_L.max(axis=1, keepdims=True)
        return float(np.sum(mx[:, 0] + np.log(np.exp(total_L - mx) @ w)))

    params = [np.array(p, dtype=float) for p in m.bank.params]
    sizes = [p.size for p in params]
    x = np.concatenate(params)

    def penalised(v):
        ps = np.split(v, np.cumsum(sizes)[:-1])
        return (loglik(ps) + sum(log_lognormal_pdf(p[0], 0.0, 0.5) for p in ps)
                + sum(log_prior("normal", p[1:], 0.0, 2.0) for p in ps))

    assert m.loglik == pytest.approx(loglik(params), abs=1e-6)
    assert np.max(np.abs(numeric_gradient(penalised, x))) < 1e-3
    se = np.sqrt(np.diag(np.linalg.inv(-numeric_hessian(penalised, x))))
    np.testing.assert_allclose(np.concatenate(m.se_params), se, rtol=0.03)


# --- the Dask fit -------------------------------------------------------------------------


def test_dask_fit_flags_the_same_items_and_takes_priors():
    da = pytest.importorskip("dask.array")
    dask = pytest.importorskip("dask")
    X = nearly_all_right()
    with dask.config.set(scheduler="synchronous"):
        with pytest.warns(irt.DataWarning, match=r"item6 \(a = .*rule 'slope'|rule 'slope'.*item6 \(a = "):
            warnings.filterwarnings("ignore", "the EM did not converge", irt.DataWarning)
            got = irt.fit(da.from_array(X, chunks=(70, 6)), "2pl")
        with warnings.catch_warnings():
            warnings.simplefilter("error", irt.DataWarning)
            penal = irt.fit(da.from_array(X, chunks=(70, 6)), "2pl", priors="weak")
    want = fit_quiet(X, "2pl")
    assert got.flags == want.flags and got.flags[5].startswith("slope") and got.converged is False
    assert np.isnan(got.se_difficulty[5]) and "not positive definite" in got.se_note and "item6" in " ".join(got.warnings)
    local = irt.fit(X, "2pl", priors="weak")
    assert penal.converged and set(penal.flags) == {""}
    np.testing.assert_allclose(penal.discrimination, local.discrimination, rtol=1e-6)
    np.testing.assert_allclose(penal.difficulty, local.difficulty, rtol=1e-6, atol=1e-8)
    np.testing.assert_allclose(penal.se_difficulty, local.se_difficulty, rtol=1e-6)
