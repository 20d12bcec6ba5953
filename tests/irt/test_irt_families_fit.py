"""Fits, SEs, scores and saved banks of polytomous and mixed-format models.

Every number is checked against a computation written here: the marginal
log-likelihood by direct summation over the grid with the category
probabilities coded from their textbook formulas, numerical Hessians of it,
brute-force posterior moments, and enumeration of response patterns.
"""

import json
import warnings

import numpy as np
import pytest

import korvane_irt as irt
from korvane_irt import ModelFileError, ParameterError, ResponseError

NODES = np.linspace(-6.0, 6.0, 61)
W = np.exp(-0.5 * NODES**2)
W /= W.sum()


def sig(z):
    return 1.0 / (1.0 + np.exp(-z))


# --- category probabilities from the textbook formulas, item by item -------


def probs_graded(a, d, t):
    star = np.vstack([np.ones_like(t)] + [sig(a * t + dk) for dk in d] + [np.zeros_like(t)])
    return star[:-1] - star[1:]


def probs_gpcm(a, c, t):
    z = np.vstack([np.zeros_like(t)] + [a * (k + 1) * t + ck for k, ck in enumerate(c)])
    e = np.exp(z - z.max(axis=0))
    return e / e.sum(axis=0)


def probs_2pl(a, d, t):
    p = sig(a * t + d)
    return np.vstack([1 - p, p])


def probs_3pl(a, d, g, t):
    c = sig(g)
    p = c + (1 - c) * sig(a * t + d)
    return np.vstack([1 - p, p])


def probs_nominal(a, s, d, t, K):
    sk = np.concatenate([[0.0], s, [K - 1.0]])
    dk = np.concatenate([[0.0], d])
    z = a * sk[:, None] * t[None, :] + dk[:, None]
    e = np.exp(z - z.max(axis=0))
    return e / e.sum(axis=0)


def probs_rsm(a, loc, tau, t):
    """tau holds every threshold tau_1..tau_{K-1} (the fit pins tau_1 at 0)."""
    K = len(tau) + 1
    z = np.vstack([np.zeros_like(t)] + [a * ((k + 1) * t - (k + 1) * loc - np.sum(tau[:k + 1])) for k in range(K - 1)])
    e = np.exp(z - z.max(axis=0))
    return e / e.sum(axis=0)


PROBS = {
    "graded": lambda p, K, t: probs_graded(p[0], p[1:], t),
    "gpcm": lambda p, K, t: probs_gpcm(p[0], p[1:], t),
    "pcm": lambda p, K, t: probs_gpcm(p[0], p[1:], t),
    "2pl": lambda p, K, t: probs_2pl(p[0], p[1], t),
    "1pl": lambda p, K, t: probs_2pl(p[0], p[1], t),
    "3pl": lambda p, K, t: probs_3pl(p[0], p[1], p[2], t),
    "nominal": lambda p, K, t: probs_nominal(p[0], p[1:K - 1], p[K - 1:], t, K),
    "rsm": lambda p, K, t: probs_rsm(p[0], p[1], p[2:], t),
}


def loglik_direct(X, families, params, ncat):
    """sum_i log sum_q w_q prod_j P_j(x_ij | theta_q), missing codes skipped."""
    L = np.zeros((X.shape[0], NODES.size))
    for j, (fam, p, K) in enumerate(zip(families, params, ncat)):
        P = PROBS[fam](np.asarray(p, float), K, NODES)
        ok = X[:, j] >= 0
        L[ok] += np.log(P[X[ok, j]])
    m = L.max(axis=1, keepdims=True)
    return float(np.sum(m[:, 0] + np.log(np.exp(L - m) @ W)))


def model_loglik(model, X):
    bank = model.bank
    Xc = model._categories(np.asarray(X, dtype=np.int32))
    return loglik_direct(Xc, bank.families, bank.params, bank.n_categories)


@pytest.fixture(scope="module")
def environment():
    return irt.datasets.load_environment()


@pytest.fixture(scope="module")
def env_graded(environment):
    return irt.fit(environment, "graded")


# --- anchors ------------------------------------------------------------------


def test_environment_graded_matches_the_reference(environment, env_graded):
    ref = irt.datasets.ENVIRONMENT_REFERENCE
    assert env_graded.converged
    assert env_graded.loglik == pytest.approx(ref["grm_61_nodes"], abs=2e-4)
    # the reported log-likelihood is the marginal likelihood at the reported parameters
    assert model_loglik(env_graded, environment.matrix) == pytest.approx(env_graded.loglik, abs=1e-8)
    assert env_graded.item_types == ("graded",) * 6
    # the paper's 21-point Gauss-Hermite values are within the quadrature difference
    assert env_graded.loglik == pytest.approx(ref["grm_gh21"], abs=1.0)
    common = irt.fit(environment, "graded", equal_slopes=True)
    assert common.loglik == pytest.approx(ref["grm_common_slope_gh21"], abs=0.2)
    assert common.n_parameters == 13 and env_graded.n_parameters == 18
    assert np.ptp(common.discrimination) == 0.0


def test_environment_codes_keep_their_labels(env_graded):
    assert env_graded.bank.labels == ((1, 2, 3),) * 6
    sim = env_graded.simulate(np.zeros(500), seed=3)
    assert set(np.unique(sim)) <= {1, 2, 3}


def _numerical_hessian(f, x, h=1e-4):
    k = x.size
    H = np.empty((k, k))
    for i in range(k):
        for j in range(i, k):
            vals = []
            for si, sj in ((1, 1), (1, -1), (-1, 1), (-1, -1)):
                y = x.copy()
                y[i] += si * h
                y[j] += sj * h
                vals.append(f(y))
            H[i, j] = H[j, i] = (vals[0] - vals[1] - vals[2] + vals[3]) / (4 * h * h)
    return H


@pytest.mark.parametrize("family, equal", [("graded", False), ("gpcm", False), ("graded", True), ("pcm", False)])
def test_standard_errors_match_a_numerical_hessian(environment, family, equal):
    m = irt.fit(environment, family, equal_slopes=equal)
    X = np.asarray(environment.matrix) - 1
    bank = m.bank
    # free parameters: one common slope when shared, else every item's own
    shared_slope = equal or family == "pcm"
    x0 = []
    if shared_slope:
        x0.append(bank.params[0][0])
    for p in bank.params:
        x0.extend(p[1:] if shared_slope else p)
    x0 = np.array(x0)

    def unpack(x):
        out, pos = [], 1 if shared_slope else 0
        for p in bank.params:
            n = len(p) - (1 if shared_slope else 0)
            rest = x[pos:pos + n]
            pos += n
            out.append(np.concatenate([[x[0]], rest]) if shared_slope else rest)
        return out

    def f(x):
        return loglik_direct(X, bank.families, unpack(x), bank.n_categories)

    cov = np.linalg.inv(-_numerical_hessian(f, x0))
    se_num = np.sqrt(np.diag(cov))
    se_fit = []
    if shared_slope:
        se_fit.append(m.se_params[0][0])
    for s in m.se_params:
        se_fit.extend(s[1:] if shared_slope else s)
    np.testing.assert_allclose(np.array(se_fit), se_num, rtol=0.02)


# --- recovery on simulated data ---------------------------------------------

TRUE = {
    "graded": [np.array([1.2, 1.5, 0.2, -1.0]), np.array([0.8, 2.0, 0.0, -2.0]), np.array([1.6, 0.5, -0.5, -1.5])],
    "gpcm": [np.array([1.0, 0.5, 0.3, -0.6]), np.array([1.4, -0.2, 0.1, -1.0]), np.array([0.7, 0.8, 0.2, -0.4])],
    "nominal": [np.array([1.0, 0.8, 2.1, 0.5, 0.2, -0.8]), np.array([1.3, 1.2, 1.9, 0.0, 0.6, -0.3])],
    "2pl": [np.array([1.2, 0.3]), np.array([0.7, -0.8]), np.array([1.8, 0.0])],
    "3pl": [np.array([1.5, 0.0, -1.4]), np.array([1.2, 0.5, -1.2])],
}


def _simulate_bank(families, params, n, seed, missing=0.0):
    model = irt.IRTModel.from_parameters(model=list(families), parameters=params)
    rng = np.random.default_rng(seed)
    theta = rng.standard_normal(n)
    X = model.simulate(theta, seed=seed).astype(float)
    if missing:
        X[rng.random(X.shape) < missing] = np.nan
    return X


@pytest.mark.parametrize("family", ["graded", "gpcm", "nominal", "2pl"])
def test_recovery_of_each_family(family):
    params = TRUE[family] * 2 if family != "nominal" else TRUE[family] * 3
    fams = [family] * len(params)
    X = _simulate_bank(fams, params, 4000, seed=11)
    m = irt.fit(X, fams)  # a list: through the item families even for the 2PL
    assert m.converged
    for true, est, se in zip(params, m.bank.params, m.se_params):
        z = (est - true) / se
        assert np.all(np.abs(z) < 4.0), (family, true, est, se)


def test_recovery_of_a_mixed_test_with_missing_answers():
    fams = ["2pl", "graded", "gpcm", "3pl", "graded", "2pl", "gpcm", "nominal"]
    params = [TRUE["2pl"][0], TRUE["graded"][0], TRUE["gpcm"][0], TRUE["3pl"][0], TRUE["graded"][1],
              TRUE["2pl"][2], TRUE["gpcm"][1], TRUE["nominal"][0]]
    X = _simulate_bank(fams, params, 6000, seed=5, missing=0.1)
    names = [f"q{j}" for j in range(len(fams))]
    models = dict(zip(names, fams))
    m = irt.fit(X, models, item_names=names)
    assert m.kind == "mixed" and m.item_types == tuple(fams)
    assert model_loglik(m, np.nan_to_num(X, nan=-1)) == pytest.approx(m.loglik, abs=1e-6)
    for fam, true, est, se in zip(fams, params, m.bank.params, m.se_params):
        z = (est - true) / se
        assert np.all(np.abs(z) < 4.0), (fam, true, est, se)


def test_rating_scale_block_shares_slope_and_thresholds():
    locs = [-0.5, 0.0, 0.4, 1.0]
    tau = [0.0, 0.6, -0.3]  # tau_1 pinned at 0
    params = [np.array([1.1, loc, *tau]) for loc in locs]
    X = _simulate_bank(["rsm"] * 4, params, 5000, seed=2)
    m = irt.fit(X, "rsm")
    est = np.array(m.bank.params)
    assert np.ptp(est[:, 0]) == 0.0 and np.all(np.ptp(est[:, 2:], axis=0) == 0.0)
    assert m.n_parameters == 1 + 4 + 2
    np.testing.assert_allclose(est[:, 1], locs, atol=0.12)
    np.testing.assert_allclose(est[0, 3:], tau[1:], atol=0.12)
    assert model_loglik(m, X.astype(int)) == pytest.approx(m.loglik, abs=1e-8)


# --- codes --------------------------------------------------------------------


def test_polytomous_codes_from_any_lowest_code():
    X = _simulate_bank(["graded"] * 3, TRUE["graded"], 1500, seed=1) + 1  # codes 1..4
    m = irt.fit(X, "graded")
    assert m.bank.labels == ((1, 2, 3, 4),) * 3
    m0 = irt.fit(X - 1, "graded")
    np.testing.assert_allclose(np.array(m.bank.params), np.array(m0.bank.params), atol=1e-10)
    s = m.score(X, "eap")
    s0 = m0.score(X - 1, "eap")
    np.testing.assert_array_equal(s.theta, s0.theta)


@pytest.mark.parametrize("column, codes, model, message", [
    (1, None, "graded", "nobody gave the code 3"),
    (0, [0, 1, 2], "2pl", "dichotomous model '2pl' but holds the codes 0, 1, 2"),
    (2, [4], "graded", "every answer to the item item3 is 4"),
])
def test_code_errors_name_item_and_code(column, codes, model, message):
    rng = np.random.default_rng(0)
    X = rng.integers(1, 5, size=(200, 3))
    if codes is None:
        X[:, column] = np.where(X[:, column] == 3, 2, X[:, column])
    else:
        X[:, column] = rng.choice(codes, size=200)
    models = ["graded", "graded", "graded"]
    models[column] = model
    if model == "2pl":
        X[:, column] = rng.choice(codes, size=200)
    with pytest.raises(ResponseError, match=message.replace("(", r"\(")):
        irt.fit(X, models)


@pytest.mark.parametrize("model, message", [
    ("gradedx", "unknown item model 'gradedx'"),
    (["graded"], "lists 1 families for 3 items"),
    ({"item1": "graded"}, "no family for the items item2, item3"),
    ({"item1": "graded", "nope": "gpcm", "item2": "2pl", "item3": "2pl"}, "not in the responses: nope"),
])
def test_model_specification_errors(model, message):
    X = np.random.default_rng(1).integers(0, 2, size=(50, 3))
    with pytest.raises(ParameterError, match=message):
        irt.fit(X, model)


# --- scoring against brute force ------------------------------------------------


@pytest.fixture(scope="module")
def small_mixed():
    fams = ["graded", "2pl", "gpcm"]
    params = [TRUE["graded"][0], TRUE["2pl"][0], TRUE["gpcm"][2]]
    model = irt.IRTModel.from_parameters(model=fams, parameters=params)
    # every response pattern once, plus missing answers
    grid = np.array(np.meshgrid(range(4), range(2), range(4), indexing="ij")).reshape(3, -1).T
    extra = np.array([[2, -1, 1], [-1, -1, 3], [-1, -1, -1]])
    return model, fams, params, np.vstack([grid, extra]).astype(np.int32)


def _posterior(fams, params, X, nodes):
    L = np.zeros((X.shape[0], nodes.size)) - 0.5 * nodes**2
    for j, (fam, p) in enumerate(zip(fams, params)):
        P = PROBS[fam](p, 4 if fam != "2pl" else 2, nodes)
        ok = X[:, j] >= 0
        L[ok] += np.log(P[X[ok, j]])
    post = np.exp(L - L.max(axis=1, keepdims=True))
    return post / post.sum(axis=1, keepdims=True)


def test_eap_and_eapsum_equal_brute_force(small_mixed):
    model, fams, params, X = small_mixed
    post = _posterior(fams, params, X, NODES)
    mean = post @ NODES
    sd = np.sqrt(post @ NODES**2 - mean**2)
    s = model.score(X, "eap")
    np.testing.assert_allclose(s.theta, mean, atol=1e-12)
    np.testing.assert_allclose(s.se, sd, atol=1e-12)
    # EAPsum: pool the posteriors of all complete patterns with the same summed category
    comp = np.all(X >= 0, axis=1)
    es = model.score(X[comp], "eapsum")
    full = X[comp]
    L = np.zeros((full.shape[0], NODES.size))
    for j, (fam, p) in enumerate(zip(fams, params)):
        L += np.log(PROBS[fam](p, 4 if fam != "2pl" else 2, NODES)[full[:, j]])
    sums = full.sum(axis=1)
    for s_val in np.unique(sums):
        like = np.exp(L[sums == s_val]).sum(axis=0) * np.exp(-0.5 * NODES**2)
        like /= like.sum()
        np.testing.assert_allclose(es.theta[sums == s_val], like @ NODES, atol=1e-10)


@pytest.mark.parametrize("method", ["map", "ml", "wle"])
def test_point_estimates_maximise_their_objective(small_mixed, method):
    model, fams, params, X = small_mixed
    fine = np.linspace(-6, 6, 120001)
    s = model.score(X, method)
    for i in range(X.shape[0]):
        Lx = np.zeros_like(fine)
        info = np.zeros_like(fine)
        for j, (fam, p) in enumerate(zip(fams, params)):
            if X[i, j] < 0:
                continue
            K = 4 if fam != "2pl" else 2
            P = PROBS[fam](p, K, fine)
            Lx += np.log(P[X[i, j]])
            h = 1e-5
            dP = (PROBS[fam](p, K, fine + h) - PROBS[fam](p, K, fine - h)) / (2 * h)
            info += (dP**2 / P).sum(axis=0)
        if method == "map":
            obj = Lx - 0.5 * fine**2
        elif method == "ml":
            obj = Lx
        else:
            with np.errstate(divide="ignore"):
                obj = Lx + 0.5 * np.log(info)
        k = int(np.argmax(obj))
        if method == "ml" and (k < 100 or k > fine.size - 100):
            assert np.isnan(s.theta[i])  # no finite maximum: all lowest or all highest, or nothing answered
            continue
        if not np.any(X[i] >= 0):
            continue
        assert s.theta[i] == pytest.approx(fine[k], abs=2e-4), (method, X[i])


def test_information_equals_the_textbook_formula(small_mixed):
    model, fams, params, _ = small_mixed
    t = np.linspace(-3, 3, 13)
    info = model.information(t)
    for j, (fam, p) in enumerate(zip(fams, params)):
        K = 4 if fam != "2pl" else 2
        h = 1e-6
        P = PROBS[fam](p, K, t)
        dP = (PROBS[fam](p, K, t + h) - PROBS[fam](p, K, t - h)) / (2 * h)
        np.testing.assert_allclose(info[:, j], (dP**2 / P).sum(axis=0), rtol=1e-6)
    np.testing.assert_allclose(model.test_information(t), info.sum(axis=1))


def test_simulated_category_frequencies_follow_the_model(small_mixed):
    model, fams, params, _ = small_mixed
    theta = np.full(40000, 0.7)
    sim = model.simulate(theta, seed=9)
    for j, (fam, p) in enumerate(zip(fams, params)):
        K = 4 if fam != "2pl" else 2
        P = PROBS[fam](p, K, np.array([0.7]))[:, 0]
        freq = np.bincount(sim[:, j], minlength=K) / theta.size
        np.testing.assert_allclose(freq, P, atol=4 * np.sqrt(0.25 / theta.size))


# --- saved banks ----------------------------------------------------------------


def test_save_and_load_give_the_same_bits(tmp_path, env_graded):
    path = tmp_path / "bank.json"
    env_graded.save(path)
    back = irt.load_model(path)
    for a, b in zip(env_graded.bank.params, back.bank.params):
        assert a.tobytes() == b.tobytes()
    for a, b in zip(env_graded.se_irt, back.se_irt):
        assert a.tobytes() == b.tobytes()
    assert back.covariance.tobytes() == env_graded.covariance.tobytes()
    assert back.bank.labels == env_graded.bank.labels
    assert (back.loglik, back.n_iter, back.converged, back.kind) == (env_graded.loglik, env_graded.n_iter,
                                                                     env_graded.converged, env_graded.kind)
    X = irt.datasets.load_environment()
    assert back.score(X).theta.tobytes() == env_graded.score(X).theta.tobytes()


def test_save_and_load_a_dichotomous_fit(tmp_path):
    m = irt.fit(irt.datasets.load_lsat6(), "3pl")
    m.save(tmp_path / "lsat.json")
    back = irt.load_model(tmp_path / "lsat.json")
    for name in ("discrimination", "difficulty", "guessing", "se_discrimination", "se_difficulty", "covariance"):
        assert getattr(back, name).tobytes() == getattr(m, name).tobytes()
    assert back.kind == "3pl" and back.guessing_prior == m.guessing_prior


def _corrupt(doc, how):
    if how == "newer":
        doc["format_version"] = 99
    elif how == "wrong field":
        doc["items"][0]["parameters"] = ["x", 1.0, 2.0]
    elif how == "missing field":
        del doc["items"][1]["model"]
    elif how == "unknown family":
        doc["items"][0]["model"] = "weird"
    elif how == "unordered":
        doc["items"][0]["parameters"] = [1.0, -1.0, 1.0]
    return doc


@pytest.mark.parametrize("how, message", [
    ("newer", "format version 99 is newer"),
    ("wrong field", r"items\[0\].parameters\[0\] must be a number"),
    ("missing field", r"the field items\[1\].'model' is missing"),
    ("unknown family", "'weird' is not a known item family"),
    ("unordered", "outside the 'graded' model's domain"),
])
def test_bad_model_files_are_refused_whole(tmp_path, env_graded, how, message):
    path = tmp_path / "bank.json"
    env_graded.save(path)
    doc = _corrupt(json.loads(path.read_text()), how)
    path.write_text(json.dumps(doc))
    with pytest.raises(ModelFileError, match=message):
        irt.load_model(path)


def test_truncated_and_missing_files(tmp_path, env_graded):
    path = tmp_path / "bank.json"
    env_graded.save(path)
    text = path.read_text()
    path.write_text(text[: len(text) // 2])
    with pytest.raises(ModelFileError, match="truncated"):
        irt.load_model(path)
    with pytest.raises(ModelFileError, match="cannot read"):
        irt.load_model(tmp_path / "nope.json")


# --- the model object ------------------------------------------------------------


def test_items_table_and_parameter_forms(env_graded):
    items = env_graded.items
    cols = list(items.columns) if hasattr(items, "columns") else list(items.dtype.names)
    assert cols[:4] == ["model", "categories", "a", "se_a"] and "b2" in cols and "c" not in cols
    irt_form = env_graded.parameters("irt")
    si = env_graded.parameters("slope-intercept")
    a = np.asarray(si["value"])[0::3]
    d = np.asarray(si["value"]).reshape(6, 3)[:, 1:]
    b = np.asarray(irt_form["value"]).reshape(6, 3)[:, 1:]
    np.testing.assert_allclose(b, -d / a[:, None], rtol=1e-12)
    # delta method: se(b) from the slope-intercept covariance of each item
    assert np.all(np.asarray(irt_form["se"]) > 0)
    with pytest.raises(ParameterError, match="form must be"):
        env_graded.parameters("other")


def test_from_parameters_in_irt_form_matches_slope_intercept():
    by_b = irt.IRTModel.from_parameters([1.2, 0.8], [[-1.0, 0.5, 1.5], [0.2]], model=["graded", "2pl"])
    by_d = irt.IRTModel.from_parameters(model=["graded", "2pl"],
                                        parameters=[[1.2, 1.2, -0.6, -1.8], [0.8, -0.16]])
    for p, q in zip(by_b.bank.params, by_d.bank.params):
        np.testing.assert_allclose(p, q, rtol=1e-12)
    with pytest.raises(ParameterError, match="outside the 'graded' model's domain"):
        irt.IRTModel.from_parameters([1.0], [[1.0, -1.0]], model="graded")


def test_dichotomous_fits_keep_their_results():
    lsat = irt.datasets.load_lsat6()
    old = irt.fit(lsat, "2pl")
    new = irt.fit(lsat, ["2pl"] * 5)
    assert new.loglik == pytest.approx(old.loglik, abs=1e-6)
    np.testing.assert_allclose(new.discrimination, old.discrimination, atol=2e-4)
    np.testing.assert_allclose(new.difficulty, old.difficulty, atol=2e-3)
    np.testing.assert_allclose(new.se_discrimination, old.se_discrimination, rtol=2e-3)


@pytest.mark.parametrize("call", [
    lambda m, X: irt.bootstrap(X, 5, model=m),
])
def test_dichotomous_only_functions_refuse_polytomous_models(env_graded, environment, call):
    with pytest.raises(ParameterError, match="takes 1PL, 2PL and 3PL models .* graded items"):
        call(env_graded, environment)


def test_item_fit_of_polytomous_items_by_the_category_formulas(small_mixed):
    model, fams, params, _ = small_mixed
    rng = np.random.default_rng(4)
    theta = rng.standard_normal(400)
    X = model.simulate(theta, seed=4)
    res = irt.item_fit(model, X, theta=theta)
    for j, (fam, p) in enumerate(zip(fams, params)):
        K = 4 if fam != "2pl" else 2
        P = PROBS[fam](p, K, theta)  # K x persons
        k = np.arange(K)[:, None]
        E = (k * P).sum(axis=0)
        Wv = ((k - E) ** 2 * P).sum(axis=0)
        C = ((k - E) ** 4 * P).sum(axis=0)
        r2 = (X[:, j] - E) ** 2
        n = theta.size
        outfit = np.mean(r2 / Wv)
        infit = r2.sum() / Wv.sum()
        q = np.sqrt(np.sum(C / Wv**2) / n**2 - 1 / n)
        assert res.outfit[j] == pytest.approx(outfit, rel=1e-10)
        assert res.infit[j] == pytest.approx(infit, rel=1e-10)
        assert res.outfit_t[j] == pytest.approx((np.cbrt(outfit) - 1) * 3 / q + q / 3, rel=1e-9)


def test_plausible_values_follow_the_posterior(small_mixed):
    model, fams, params, X = small_mixed
    rows = X[[5, 20, 31]]
    pv = model.plausible_values(rows, n_draws=10000, seed=3)
    assert pv.shape == (3, 10000)
    fine = np.linspace(-6, 6, 121)
    post = _posterior(fams, params, rows, fine)
    mean = post @ fine
    var = post @ fine**2 - mean**2 + (fine[1] - fine[0]) ** 2 / 12  # plus the uniform spread within a cell
    assert np.all(np.abs(pv.mean(axis=1) - mean) < 4 * np.sqrt(var / 10000))
    np.testing.assert_allclose(pv.var(axis=1), var, rtol=0.05)
    np.testing.assert_array_equal(model.plausible_values(rows, 3, seed=1), model.plausible_values(rows, 3, seed=1))
    with pytest.raises(ParameterError, match="n_draws"):
        model.plausible_values(rows, 0)


@pytest.mark.parametrize("method", ["eap", "eapsum", "map"])
def test_a_person_who_answered_nothing_gets_the_prior(small_mixed, method):
    model, _, _, _ = small_mixed
    blank = np.full((2, 3), -1, dtype=np.int32)
    s = model.score(blank, method)
    np.testing.assert_allclose(s.theta, 0.0, atol=1e-9)
    np.testing.assert_allclose(s.se, 1.0, atol=1e-6)


def test_a_fixed_parameter_has_no_standard_error():
    params = [np.array([1.0, loc, 0.0, 0.5]) for loc in (-0.5, 0.3, 0.8)]
    X = _simulate_bank(["rsm"] * 3, params, 1500, seed=8)
    m = irt.fit(X, "rsm")
    for s in m.se_params:
        assert np.isnan(s[2]) and np.all(np.isfinite(s[[0, 1, 3]]))


@pytest.mark.parametrize("model, objective", [("2pl", "log-likelihood"), ("graded", "log-likelihood"),
                                              ("3pl", "log-posterior")])
def test_progress_counter_counts_the_e_steps_without_a_total(monkeypatch, model, objective):
    """With progress=True and a terminal, the counter advances to the number of E-steps, has no total
    (the EM stops long before max_iter) and shows the objective and its last change."""
    from korvane_irt import _progress

    bars = []

    class Bar:
        def __init__(self, total, desc, progress):
            self.total, self.n, self.closed, self.posts = total, 0, False, []
            bars.append(self)

        def update(self, n):
            self.n += n

        def set_postfix_str(self, text):
            self.posts.append(text)

        def close(self):
            self.closed = True

    monkeypatch.setattr(_progress, "make_bar", lambda total, desc, progress: Bar(total, desc, progress) if progress else None)
    data = irt.datasets.load_environment() if model == "graded" else irt.datasets.load_lsat6()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", irt.DataWarning)
        m = irt.fit(data, model, progress=True, se=False)
    assert len(bars) == 1 and bars[0].closed and bars[0].total is None
    assert m.n_iter - 3 <= bars[0].n <= m.n_iter
    assert bars[0].posts[0].startswith(f"{objective} -") and "change" not in bars[0].posts[0]
    last = bars[0].posts[-1]
    assert last.startswith(f"{objective} -") and ", change " in last
    # the change shown is the difference of the last two objectives shown
    values = [float(p.split()[1].rstrip(",")) for p in bars[0].posts[-2:]]
    assert float(last.split("change ")[1]) == pytest.approx(values[1] - values[0], abs=2e-4)
    irt.fit(data, "2pl" if model == "3pl" else model, se=False)
    assert len(bars) == 1


def test_text_counter_without_total_shows_count_and_change(monkeypatch, capsys):
    """Without tqdm the fallback counter prints the count alone (no "/max_iter") and the postfix."""
    import builtins
    from korvane_irt import _progress

    real_import = builtins.__import__

    def no_tqdm(name, *args, **kwargs):
        if name.startswith("tqdm"):
            raise ImportError(name)
        return real_import(name, *args, **kwargs)

    monkeypatch.setattr(builtins, "__import__", no_tqdm)
    monkeypatch.setattr(_progress, "_stderr_is_terminal", lambda: True)
    m = irt.fit(irt.datasets.load_lsat6(), "2pl", progress=True, se=False, max_iter=1000)
    err = capsys.readouterr().err
    assert "/1000" not in err and f"EM iterations: {m.n_iter}, log-likelihood -2466.65" in err
    assert ", change +" in err and err.endswith("\n")


@pytest.mark.parametrize("family, slope", [("pcm", 1.3), ("1pl", 0.9)])
def test_recovery_of_a_common_slope_family(family, slope):
    if family == "pcm":
        params = [np.array([slope, 0.5, 0.1, -0.7]), np.array([slope, -0.3, 0.4, -0.2]),
                  np.array([slope, 0.9, -0.2, -1.1]), np.array([slope, 0.0, 0.0, -0.5])]
    else:
        params = [np.array([slope, d]) for d in (-1.0, -0.3, 0.2, 0.8, 1.5)]
    X = _simulate_bank([family] * len(params), params, 5000, seed=13)
    m = irt.fit(X, [family] * len(params))  # a list: through the item families
    est = np.array(m.bank.params)
    assert np.ptp(est[:, 0]) == 0.0 and m.n_parameters == 1 + sum(len(p) - 1 for p in params)
    for true, e, se in zip(params, m.bank.params, m.se_params):
        assert np.all(np.abs((e - true) / se) < 4.0), (family, true, e, se)


def test_saved_bank_keeps_warnings_flags_and_priors(tmp_path):
    X = np.array([[1, 1], [1, 0], [0, 0], [1, 1], [0, 0]] * 3)
    with pytest.warns(irt.DataWarning):
        m = irt.fit(X, "2pl")
    assert m.warnings and m.flags is not None
    m.save(tmp_path / "m.json")
    back = irt.load_model(tmp_path / "m.json")
    assert (back.warnings, back.flags, back.converged) == (m.warnings, m.flags, m.converged)
    weak = irt.fit(X, "2pl", priors="weak")
    weak.save(tmp_path / "w.json")
    back = irt.load_model(tmp_path / "w.json")
    assert back.priors == weak.priors and back.priors is not None
    for p, q in zip(weak.bank.params, back.bank.params):
        assert p.tobytes() == q.tobytes()
