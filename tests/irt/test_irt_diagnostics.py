"""Item fit (infit/outfit, with t values for given abilities) and local dependence (Q3) through korvane_irt."""

import numpy as np
import pytest

import korvane
import korvane_irt as irt
from korvane_irt.diagnostics import _mean_squares, _pair_statistics, item_fit, local_dependence


@pytest.fixture(scope="module")
def setting():
    rng = np.random.default_rng(7)
    n_items = 12
    model = irt.IRTModel.from_parameters(
        rng.uniform(0.8, 1.8, n_items), rng.normal(0.0, 0.8, n_items), item_names=[f"q{j}" for j in range(n_items)]
    )
    theta = rng.normal(size=3000)
    x = model.simulate(theta, seed=4)
    return model, theta, x


def test_mean_squares_and_t_under_the_model(setting):
    model, theta, x = setting
    result = item_fit(model, x, theta=theta)
    np.testing.assert_allclose(result.outfit, 1.0, atol=0.1)
    np.testing.assert_allclose(result.infit, 1.0, atol=0.05)
    assert np.all(np.abs(result.infit_t) < 3.5)
    assert result.theta_method == "given"
    assert result.n.tolist() == [3000] * 12


def test_noisy_and_too_regular_items_are_flagged(setting):
    model, theta, x = setting
    rng = np.random.default_rng(1)
    bad = x.copy()
    bad[:, 2] = rng.integers(0, 2, size=x.shape[0])  # answers unrelated to ability
    strict = (theta > model.difficulty[5]).astype(np.int32)
    bad[:, 5] = strict  # a step function: far too regular for its slope
    result = item_fit(model, bad, theta=theta)
    assert result.outfit[2] > 1.3 and result.infit[2] > 1.2
    assert result.outfit_t[2] > 3 and result.infit_t[2] > 3
    assert result.outfit[5] < 0.7 and result.infit[5] < 0.8
    assert result.outfit_t[5] < -3 and result.infit_t[5] < -3
    others = np.setdiff1d(np.arange(12), [2, 5])
    assert np.all(np.abs(result.infit_t[others]) < 4)


def test_table_has_item_names_and_missing_answers_are_left_out(setting):
    model, theta, x = setting
    holes = x.astype(float)
    holes[:500, 0] = np.nan
    result = item_fit(model, holes, theta=theta)
    table = result.table
    assert list(table.index) == list(model.item_names)
    # with given abilities the t values come beside the default S-X2 columns
    assert list(table.columns) == ["n", "sx2", "sx2_df", "sx2_p", "rmsea", "outfit", "outfit_t", "infit", "infit_t"]
    assert table.loc["q0", "n"] == 2500 and table.loc["q1", "n"] == 3000
    same = item_fit(model, x[500:], theta=theta[500:])
    assert result.outfit[0] == pytest.approx(same.outfit[0], rel=1e-12)
    assert "q11" in repr(result) and "outfit_t" in repr(result)


def test_abilities_default_to_the_models_eap(setting):
    model, _, x = setting
    eap = model.score(x, method="eap").theta
    assert item_fit(model, x).outfit.tobytes() == item_fit(model, x, theta=eap).outfit.tobytes()
    wle = item_fit(model, x, theta="wle")
    assert wle.theta_method == "wle"


@pytest.mark.parametrize("n_missing", [0, 400])
def test_numpy_statistics_for_3pl_equal_the_2pl_kernels_at_zero_guessing(setting, n_missing):
    model, theta, x = setting
    x = x.copy()
    x.reshape(-1)[np.random.default_rng(2).choice(x.size, n_missing, replace=False)] = -1
    a, b = model.discrimination, model.difficulty
    p = korvane.compute_probabilities_batch(theta, a, b)
    outfit, infit = _mean_squares(x.astype(float), p, x >= 0)
    k_out, k_in, _, _ = korvane.compute_fit_statistics(x, theta, a, b)
    np.testing.assert_allclose(outfit, k_out, rtol=1e-12)
    np.testing.assert_allclose(infit, k_in, rtol=1e-12)
    nodes = np.linspace(-6, 6, 61)
    q3, _, _, _ = _pair_statistics(model._as_bank(), x, theta, nodes, np.full(61, 1 / 61))
    np.testing.assert_allclose(q3, korvane.compute_q3_matrix(x, theta, a, b), atol=1e-12)


def test_3pl_model_uses_its_lower_asymptotes(setting):
    model, theta, _ = setting
    c = np.full(12, 0.25)
    m3 = irt.IRTModel.from_parameters(model.discrimination, model.difficulty, guessing=c, item_names=model.item_names)
    x3 = m3.simulate(theta, seed=9)
    right = item_fit(m3, x3, theta=theta)
    wrong = item_fit(model, x3, theta=theta)  # the same data judged without guessing
    np.testing.assert_allclose(right.infit, 1.0, atol=0.06)
    assert np.mean(wrong.outfit) > np.mean(right.outfit) + 0.1
    ld = local_dependence(m3, x3, theta=theta)
    assert abs(ld.q3_mean) < 0.01 and np.nanmax(np.abs(ld.q3)) < 0.1  # true abilities: no dependence


def test_a_dependent_pair_tops_the_q3_table(setting):
    model, theta, x = setting
    rng = np.random.default_rng(5)
    dep = x.copy()
    copy = rng.random(x.shape[0]) < 0.6
    dep[copy, 7] = dep[copy, 3]  # item 7 repeats item 3 for most persons
    result = local_dependence(model, dep, top=4, theta=theta)
    assert np.array_equal(result.q3, result.q3.T) and np.all(np.diag(result.q3) == 0)
    table = result.table
    assert len(table) == 4
    assert (table["item_1"][0], table["item_2"][0]) == ("q3", "q7")
    assert table["q3"][0] > 0.3 and table["q3_adjusted"][0] > 0.3
    assert table["ld_chi2"][0] == result.ld_chi2[3, 7] and table["ld_chi2"][0] > 50
    assert np.all(np.diff(np.asarray(table["q3_adjusted"])) <= 0)
    assert result.matrix.loc["q7", "q3"] == result.q3[7, 3]
    assert len(result.pairs(top=1000)["q3"]) == 66


def test_pairs_with_too_few_common_persons_sort_last():
    model = irt.IRTModel.from_parameters([1.0, 1.0, 1.0], [0.0, 0.0, 0.0])
    x = np.array([[1, 0, -1], [0, 1, -1], [1, 1, -1], [0, 0, 1], [1, 0, -1]])
    result = local_dependence(model, x, theta=np.zeros(5))
    pairs = result.pairs()
    assert np.isnan(pairs["q3"][-1]) and np.isnan(pairs["q3"][-2])
    assert np.isfinite(pairs["q3"][0])


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda m, x: item_fit(m, x, theta=np.zeros(3)), irt.ParameterError, "one per row"),
        (lambda m, x: item_fit(m, x[:, :5]), irt.ResponseError, "12"),
        (lambda m, x: item_fit(m, x + 1), irt.ResponseError, "recode"),
        (lambda m, x: local_dependence(m, x, top=-1), irt.ParameterError, "top"),
        (lambda m, x: item_fit(m, x, theta="nonsense"), irt.ParameterError, "method"),
    ],
    ids=["theta-length", "item-count", "codes", "top", "method"],
)
def test_bad_input_is_reported(setting, call, error, message):
    model, _, x = setting
    with pytest.raises(error, match=message):
        call(model, x)


def test_dataframe_columns_must_be_the_models_items(setting):
    pd = pytest.importorskip("pandas")
    model, theta, x = setting
    frame = pd.DataFrame(x, columns=model.item_names)
    assert item_fit(model, frame, theta=theta).item_names == model.item_names
    with pytest.raises(irt.ResponseError, match="not the model's items"):
        item_fit(model, frame[list(reversed(model.item_names))], theta=theta)


# ---- mean squares at Warm's WLE abilities, from the textbook formulas ------------------------


def _gpcm_probs(a, c, t):
    z = np.vstack([np.zeros_like(t)] + [a * (k + 1) * t + ck for k, ck in enumerate(c)])
    e = np.exp(z - z.max(axis=0))
    return e / e.sum(axis=0)


def _warm_wle(X, slopes, intercepts):
    """Warm's weighted likelihood estimate of every person by bisection.

    For GPCM items (0/1 items are the K = 2 case) the estimating equation is
    sum_j a_j (x_j - E_j) + sum_j a_j^3 M3_j / (2 sum_j a_j^2 V_j) = 0, with
    E, V and M3 the mean, variance and third central moment of the category.
    """
    def equation(t):
        score = np.zeros_like(t)
        info = np.zeros_like(t)
        skew = np.zeros_like(t)
        for j, (a, c) in enumerate(zip(slopes, intercepts)):
            P = _gpcm_probs(a, c, t)
            k = np.arange(P.shape[0])[:, None]
            E = (k * P).sum(axis=0)
            V = ((k - E) ** 2 * P).sum(axis=0)
            M3 = ((k - E) ** 3 * P).sum(axis=0)
            ok = X[:, j] >= 0
            score += np.where(ok, a * (X[:, j] - E), 0.0)
            info += np.where(ok, a * a * V, 0.0)
            skew += np.where(ok, a**3 * M3, 0.0)
        return score + skew / (2.0 * info)

    lo, hi = np.full(X.shape[0], -12.0), np.full(X.shape[0], 12.0)
    for _ in range(80):
        mid = 0.5 * (lo + hi)
        up = equation(mid) > 0  # the equation falls with theta
        lo, hi = np.where(up, mid, lo), np.where(up, hi, mid)
    return 0.5 * (lo + hi)


def test_wle_mean_squares_equal_the_textbook_computation():
    rng = np.random.default_rng(17)
    slopes = [1.0, 1.3, 0.8, 1.0, 1.6, 0.9, 1.1, 1.2]
    intercepts = [rng.normal(0, 1, 2 if j % 2 else 1) for j in range(8)]  # 3-category and 0/1 items
    model = irt.IRTModel.from_parameters(model=["gpcm" if j % 2 else "2pl" for j in range(8)],
                                         parameters=[np.r_[a, c] for a, c in zip(slopes, intercepts)])
    X = model.simulate(rng.normal(size=300), seed=1).astype(np.int32)
    X[rng.random(X.shape) < 0.1] = -1
    X[0] = [1, 2, 1, 2, 1, 2, 1, 2]  # the highest score: WLE stays finite
    wle = _warm_wle(X, slopes, intercepts)
    assert model.score(X, "wle").theta == pytest.approx(wle, abs=1e-6)
    outfit_sum, n, res2, var = np.zeros(8), np.zeros(8), np.zeros(8), np.zeros(8)
    for j, (a, c) in enumerate(zip(slopes, intercepts)):
        ok = X[:, j] >= 0
        P = _gpcm_probs(a, c, wle[ok])
        k = np.arange(P.shape[0])[:, None]
        E = (k * P).sum(axis=0)
        V = ((k - E) ** 2 * P).sum(axis=0)
        outfit_sum[j] = np.sum((X[ok, j] - E) ** 2 / V)
        n[j] = ok.sum()
        res2[j] = np.sum((X[ok, j] - E) ** 2)
        var[j] = np.sum(V)
    result = item_fit(model, X, theta="wle")
    np.testing.assert_allclose(result.outfit, outfit_sum / n, rtol=1e-5)
    np.testing.assert_allclose(result.infit, res2 / var, rtol=1e-5)
    assert result.theta_method == "wle" and result.infit_t is None
    assert "infit/outfit at WLE estimates (Warm)" in repr(result).splitlines()[0]
    table = result.table
    if hasattr(table, "attrs"):
        assert table.attrs["abilities"].startswith("infit/outfit at WLE estimates")


@pytest.mark.parametrize("theta, words", [("eap", "EAP estimates"), ("map", "MAP estimates"),
                                          ("wle", "WLE estimates (Warm)"), ("given", "given abilities")])
def test_the_header_names_the_abilities(setting, theta, words):
    model, true_theta, x = setting
    result = item_fit(model, x[:300], theta=true_theta[:300] if theta == "given" else theta)
    assert f"infit/outfit at {words}" in repr(result).splitlines()[0]
    assert ("no t values" in repr(result)) == (theta != "given")


# ---- t values against data simulated at estimated abilities ---------------------------------


def test_simulated_t_values_are_standard_normal_for_a_calibrated_bank():
    # Known item parameters, new persons of lower mean ability, 15 % missing
    # answers, EAP abilities: the t values must be about N(0, 1), where the
    # Wilson-Hilferty t at the same estimates average about -1 (see the guide).
    rng = np.random.default_rng(23)
    t_in, t_out = [], []
    for rep in range(25):
        model = irt.IRTModel.from_parameters(rng.uniform(0.8, 1.6, 10), rng.normal(0, 1, 10))
        x = model.simulate(rng.normal(-0.5, 1.0, size=400), seed=rep).astype(float)
        x[rng.random(x.shape) < 0.15] = np.nan
        result = item_fit(model, x, simulations=100, seed=rep)
        t_in.extend(result.infit_t)
        t_out.extend(result.outfit_t)
    for t in (np.array(t_in), np.array(t_out)):
        assert t.size == 250 and np.all(np.isfinite(t))
        assert abs(t.mean()) < 3 / np.sqrt(t.size)
        assert 0.85 < t.std() < 1.15
        assert abs(np.mean(np.abs(t) > 1.96) - 0.05) < 3 * np.sqrt(0.05 * 0.95 / t.size)


def test_simulated_t_values_flag_misfitting_items_at_wle_abilities():
    rng = np.random.default_rng(2)
    params = [np.array([1.2, 0.8, -0.6]) + [0, rng.normal(0, .3), rng.normal(0, .3)] for _ in range(8)]
    model = irt.IRTModel.from_parameters(model=["graded"] * 8, parameters=params)
    theta = rng.normal(size=500)
    x = model.simulate(theta, seed=3)
    x[:, 2] = rng.integers(0, 3, size=500)  # answers unrelated to ability
    x[:, 6] = np.where(theta > 0.9, 2, np.where(theta > -0.7, 1, 0))  # a step function: too regular
    result = item_fit(model, x, theta="wle", simulations=40, seed=1)
    assert result.infit_t[2] > 4 and result.outfit_t[2] > 4
    assert result.infit_t[6] < -3 and result.outfit_t[6] < -3
    others = [0, 1, 3, 4, 5, 7]
    assert np.all(np.abs(result.infit_t[others]) < 3.5)
    assert "t values against 40 data sets simulated from the model" in repr(result).splitlines()[0]
    again = item_fit(model, x, theta="wle", simulations=40, seed=1)
    assert again.infit_t.tobytes() == result.infit_t.tobytes()


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"simulations": -1}, "simulations"),
        ({"simulations": 10**6}, "simulations"),
        ({"simulations": 2.5}, "simulations"),
        ({"simulations": 10, "seed": -3}, "seed"),
        ({"simulations": 10, "theta": "given"}, "given abilities"),
    ],
    ids=["negative", "huge", "float", "seed", "given-theta"],
)
def test_bad_simulation_options_are_refused(setting, kwargs, message):
    model, theta, x = setting
    if kwargs.get("theta") == "given":
        kwargs = dict(kwargs, theta=theta)
    with pytest.raises(irt.ParameterError, match=message):
        item_fit(model, x, **kwargs)


@pytest.mark.parametrize("data_name, family, holes", [("load_lsat6", "1pl", False), ("load_lsat6", "2pl", True),
                                                      ("load_environment", "graded", False),
                                                      ("load_environment", "rasch", True)])
def test_simulated_t_values_are_refused_for_a_model_fitted_to_the_same_answers(data_name, family, holes):
    data = getattr(irt.datasets, data_name)().matrix.astype(float)
    if holes:
        data[::7, 1] = np.nan
    model = irt.fit(data, family)
    with pytest.raises(irt.ParameterError, match="fitted to these very answers"):
        item_fit(model, data, simulations=20)
    other = data[np.random.default_rng(0).permutation(len(data))[: len(data) // 2]]
    assert item_fit(model, other, simulations=3).simulations == 3  # the check compares whole data sets
