"""What a fit records about its data (the fingerprint), how it treats its options, and how results print."""

import hashlib
import warnings

import numpy as np
import pytest

import korvane_irt as irt
from korvane_irt import ParameterError
from korvane_irt._fingerprint import Fingerprint, data_fingerprint


def reference_digest(codes, names):
    """The documented layout, written out: tag, shape, named items, int64 codes with missing as -1."""
    codes = np.asarray(codes, dtype=np.float64)
    h = hashlib.sha256(b"korvane-responses-v1\x00")
    h.update(np.array(codes.shape, dtype="<i8").tobytes())
    for name in names:
        raw = name.encode("utf-8")
        h.update(np.array([len(raw)], dtype="<i8").tobytes())
        h.update(raw)
    filled = np.where(np.isnan(codes) | (codes < 0), -1, codes).astype("<i8")
    for row in filled:
        for value in row:
            h.update(int(value).to_bytes(8, "little", signed=True))
    return h.hexdigest()


@pytest.fixture(scope="module")
def polytomous():
    """Codes 1..3 on three items, with a few missing answers (NaN)."""
    rng = np.random.default_rng(4)
    theta = rng.standard_normal(300)
    X = (1 + (theta[:, None] + rng.standard_normal((300, 3)) > [-0.5, 0.0, 0.4]).astype(float)
         + (theta[:, None] + rng.standard_normal((300, 3)) > 0.8)).astype(float)
    X[rng.random(X.shape) < 0.05] = np.nan
    return X


def test_fingerprint_follows_the_documented_layout(polytomous):
    names = ["q1", "q2", "q3"]
    m = irt.fit(polytomous, "graded", item_names=names, se=False)
    assert m.data_fingerprint == reference_digest(polytomous, names)


@pytest.mark.parametrize("model, options", [
    ("2pl", {}), ("1pl", {}), ("3pl", {}), ("2pl", {"priors": "weak"}), ("2pl", {"equal_slopes": True}),
    ("graded", {}), (["2pl", "graded", "3pl", "gpcm", "1pl"], {}),
])
def test_every_fitting_path_records_the_same_fingerprint_of_the_same_data(model, options):
    data = irt.datasets.load_lsat6()
    X, names = data.matrix, data.item_names
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", irt.DataWarning)
        m = irt.fit(data, model, se=False, **options)
    assert m.data_fingerprint == reference_digest(X, names)


def _changed(X, how):
    Y = X.copy()
    if how == "one answer":
        Y[7, 2] = 1 - Y[7, 2]
    elif how == "two rows swapped":
        i = int(np.flatnonzero(np.any(Y[0] != Y, axis=1))[0])
        Y[[0, i]] = Y[[i, 0]]
    elif how == "missing instead of 0":
        Y[np.flatnonzero(Y[:, 0] == 0)[0], 0] = np.nan
    elif how == "a person fewer":
        Y = Y[1:]
    return Y


@pytest.mark.parametrize("how", ["one answer", "two rows swapped", "missing instead of 0", "a person fewer"])
def test_a_change_of_the_data_changes_the_fingerprint(how):
    X = irt.datasets.load_lsat6().matrix.astype(np.float64)
    base = irt.fit(X, "2pl", se=False).data_fingerprint
    assert irt.fit(_changed(X, how), "2pl", se=False).data_fingerprint != base


def test_fingerprint_sees_item_names_and_treats_every_missing_code_alike():
    X = irt.datasets.load_lsat6().matrix.astype(np.float64)
    X[:5, 1] = np.nan
    nine = np.where(np.isnan(X), 9, X)
    a = irt.fit(X, "2pl", se=False).data_fingerprint
    assert irt.fit(nine, "2pl", missing=9, se=False).data_fingerprint == a
    assert irt.fit(X, "2pl", se=False, item_names=list("abcde")).data_fingerprint != a


def test_known_parameters_have_no_fingerprint():
    assert irt.IRTModel.from_parameters([1.0, 1.2], [0.0, 0.5]).data_fingerprint is None
    assert irt.IRTModel.from_parameters([1.0], [[-0.5, 0.5]], model="graded").data_fingerprint is None


@pytest.mark.parametrize("cuts", [[0, 300], [0, 1, 2, 299, 300], [0, 150, 151, 300]])
def test_fingerprint_by_blocks_equals_the_whole(polytomous, cuts):
    X = np.where(np.isnan(polytomous), -1, polytomous).astype(np.int32)
    fp = Fingerprint(X.shape[0], ["a", "b", "c"])
    for lo, hi in zip(cuts[:-1], cuts[1:]):
        fp.update(X[lo:hi])
    assert fp.hexdigest() == data_fingerprint(X, ["a", "b", "c"])
    short = Fingerprint(X.shape[0], ["a", "b", "c"])
    short.update(X[:10])
    with pytest.raises(ValueError, match="10 rows of 300"):
        short.hexdigest()


# ------------------------------------------------------------------ options: own exceptions, real numbers


@pytest.fixture(scope="module")
def lsat():
    return irt.datasets.load_lsat6()


@pytest.mark.parametrize("option, value, message", [
    ("equal_slopes", "False", "equal_slopes must be True or False"),
    ("equal_slopes", 1, "equal_slopes must be True or False"),
    ("accelerate", "yes", "accelerate must be True or False"),
    ("se", None, "se must be True or False"),
    ("progress", 0, "progress must be True or False"),
    ("tol", True, "tol must be a positive number"),
    ("tol", "1e-4", "tol must be a positive number"),
    ("tol", np.array([1e-4]), "tol must be a positive number"),
    ("loglik_tol", np.bool_(True), "loglik_tol must be a positive number"),
    ("tol", np.float32(-1e-4), "tol must be a positive (finite )?number"),
])
def test_options_that_are_not_what_they_say_are_refused(lsat, option, value, message):
    """"False" is a non-empty string and True is 1: neither may quietly become a flag or a tolerance."""
    with pytest.raises(ParameterError, match=message):
        irt.fit(lsat, "2pl", **{option: value})


@pytest.mark.parametrize("tol", [np.float32(1e-4), np.float64(1e-4), 1e-4])
def test_numpy_scalars_are_numbers(lsat, tol):
    m = irt.fit(lsat, "2pl", tol=tol, loglik_tol=np.float32(1e-9))
    ref = irt.fit(lsat, "2pl")
    assert m.converged and m.loglik == pytest.approx(ref.loglik, abs=1e-6)


def test_equal_slopes_false_fits_one_slope_per_item_and_true_a_common_one(lsat):
    free = irt.fit(lsat, "2pl", equal_slopes=np.bool_(False), se=False)
    common = irt.fit(lsat, "2pl", equal_slopes=True, se=False)
    assert np.ptp(free.discrimination) > 0.1 and np.ptp(common.discrimination) == 0.0


@pytest.mark.parametrize("model, options", [
    ("graded", {}), ("gpcm", {}), (["2pl", "2pl", "graded", "2pl", "2pl"], {}), ("2pl", {"priors": "weak"}),
    ("3pl", {"equal_slopes": True}),
])
def test_start_is_refused_where_it_would_be_ignored(lsat, model, options):
    with pytest.raises(ParameterError, match="start"):
        irt.fit(lsat, model, start={"discrimination": [1.0] * 5}, **options)


@pytest.mark.parametrize("start, message", [
    ({"discrimination": [1e300] * 5}, r"within ±100"),
    ({"difficulty": [0.0, 0.0, 0.0, 0.0, -1e4]}, r"within ±1000"),
    ({"discrimination": [1.0] * 5, "guessing": [0.2] * 5}, "no lower asymptote"),
    ({"slopes": [1.0] * 5}, "start has the keys 'slopes'"),
    ([1.0] * 5, "start must be a dict"),
])
def test_start_values_outside_the_model_are_refused(lsat, start, message):
    with pytest.raises(ParameterError, match=message):
        irt.fit(lsat, "2pl", start=start)


def test_start_is_honoured_by_the_dichotomous_fits(lsat):
    """Started at its own optimum, the EM stops after its first cycle at the same estimates."""
    ref = irt.fit(lsat, "2pl", tol=1e-7, loglik_tol=1e-12)
    again = irt.fit(lsat, "2pl", start={"discrimination": ref.discrimination, "difficulty": ref.difficulty})
    assert again.n_iter <= 4 < ref.n_iter
    np.testing.assert_allclose(again.discrimination, ref.discrimination, atol=1e-4)


_TINY_AND_EXTREME = [
    lambda: irt.IRTModel.from_parameters([1e-300, 1e-12, 0.0], [0.0, 1000.0, -1000.0]),
    lambda: irt.IRTModel.from_parameters([1e-300, 0.0, 1.0], [0.0, 5.0, -2.0], [0.0, 0.99, 1e-300]),
    lambda: irt.IRTModel.from_parameters([1e-300, 0.0, 1e-12], [[-1.0, 1.0]] * 3, model="gpcm"),
    lambda: irt.IRTModel.from_parameters([1e-300, 0.0, 1e-12], [[-1.0, 1.0]] * 3, model="pcm"),
    lambda: irt.IRTModel.from_parameters([1e-300, 1e-20, 1e-12], [[-1.0, 1.0]] * 3, model="graded"),
    lambda: irt.IRTModel.from_parameters([100.0, 50.0, 1e-12], [[-1.0, 1.0]] * 3, model="graded"),
    lambda: irt.IRTModel.from_parameters(model="nominal", parameters=[[100.0, 1.0, 0.0, 1e5]] * 3),
]


@pytest.mark.parametrize("index", range(len(_TINY_AND_EXTREME)))
def test_tiny_slopes_and_extreme_items_raise_no_numpy_warning(index):
    """Every curve and every score of items with (near) zero or the largest allowed slopes, warnings as errors."""
    m = _TINY_AND_EXTREME[index]()
    X = np.array([[0, 1, 1], [1, 1, 1], [0, 0, 0], [1, 0, -1], [-1, -1, -1]])
    if m.bank is not None and not m.bank.is_dichotomous:
        X = np.array([[0, 1, 2], [2, 2, 2], [0, 0, 0], [1, 2, -1], [-1, -1, -1]])
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        grid = np.array([-1000.0, -6.0, 0.0, 6.0, 1000.0])
        P = m.probability(grid)
        info = m.information(grid)
        assert np.all((np.nan_to_num(P, nan=0.5) >= 0) & (np.nan_to_num(P, nan=0.5) <= 1))
        assert np.all(info[np.isfinite(info)] >= 0)
        for method in ("eap", "map", "ml", "wle", "eapsum"):
            s = m.score(X, method)
            assert s.theta.shape == (5,)
        m.items  # the IRT form of a zero slope has infinite or NaN locations, reported as such
        repr(m.summary())


@pytest.mark.parametrize("kwargs, message", [
    (dict(discrimination=[1e300, 1.0], difficulty=[0.0, 0.0]), "slopes of a model lie within ±100"),
    (dict(discrimination=[1.0, 1.0], difficulty=[0.0, 1e10]), "locations of a model lie within ±1000"),
    (dict(discrimination=[1e300], difficulty=[[-1.0, 1.0]], model="graded"), "slope 1e\\+300 lies beyond ±100"),
    (dict(model="nominal", parameters=[[1.0, 1.0, 0.0, 1e300]]), "parameter 1e\\+300 lies beyond ±100000"),
])
def test_known_parameters_beyond_the_practical_limits_are_refused(kwargs, message):
    with pytest.raises(ParameterError, match=message):
        irt.IRTModel.from_parameters(**kwargs)


@pytest.mark.parametrize("model", ["2pl", "3pl", "graded", "rsm"])
@pytest.mark.parametrize("prior, message", [
    ({"slope": ("lognormal", 0.0, 1e-300)}, "scale from 0.001 to 1000"),
    ({"slope": ("normal", 1e300, 1.0)}, "finite location within ±100"),
    ({"intercept": ("normal", 0.0, 1e300)}, "scale from 0.001 to 1000"),
    ({"intercept": ("normal", True, 1.0)}, "finite location within"),
])
def test_priors_beyond_the_practical_limits_are_refused(model, prior, message):
    data = irt.datasets.load_environment() if model in ("graded", "rsm") else irt.datasets.load_lsat6()
    with pytest.raises(ParameterError, match=message):
        irt.fit(data, model, priors=prior)


@pytest.mark.parametrize("model", ["2pl", "graded", "rsm"])
@pytest.mark.parametrize("prior", [{"slope": ("lognormal", 100.0, 1e-3)}, {"slope": ("normal", -100.0, 1e-3)},
                                   {"intercept": ("normal", 100.0, 1e-3), "slope": ("lognormal", 0.0, 1e3)}])
def test_priors_at_the_practical_limits_raise_no_numpy_warning(model, prior):
    data = irt.datasets.load_environment() if model in ("graded", "rsm") else irt.datasets.load_lsat6()
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        warnings.simplefilter("ignore", irt.DataWarning)
        m = irt.fit(data, model, priors=prior, max_iter=100)
    assert m.loglik is not None and np.isfinite(m.loglik)


# ------------------------------------------------------------------ printing scores


def test_printed_scores_are_a_summary_with_the_rows_in_table():
    data = irt.datasets.load_lsat6()
    m = irt.fit(data, "2pl")
    s = m.score(data, "ml")
    text = str(s)
    assert text == repr(s) and len(text.splitlines()) <= 6
    finite = np.isfinite(s.theta)
    t = s.theta[finite]
    assert text.startswith("Scores (ML): 1000 persons")
    assert f"theta mean {t.mean():.4f}, SD {t.std(ddof=1):.4f}" in text
    assert f"mean SE {s.se[np.isfinite(s.se)].mean():.4f}" in text
    assert f"theta NaN for {int((~finite).sum())}" in text and f"infinite SE for {int(np.isinf(s.se).sum())}" in text
    assert int((~finite).sum()) > 0  # all-correct patterns have no finite ML estimate
    assert len(s.table) == 1000


def test_printed_scores_of_nobody_with_an_estimate():
    m = irt.IRTModel.from_parameters([1.0, 1.0], [0.0, 0.5])
    s = m.score(np.array([[1, 1], [0, 0]]), "ml")
    assert "theta NaN for 2" in repr(s) and "mean" not in repr(s)


def test_summary_and_items_name_the_standard_errors_alike():
    m = irt.fit(irt.datasets.load_lsat6(), "3pl")
    head = next(line for line in m.summary().splitlines() if line.startswith("item"))
    assert head.split() == [c for c in ["item"] + list(m.items.columns) if c != "flag"]


# ------------------------------------------------------------------ 3PL: MAP under the prior, or plain ML


def test_3pl_says_its_estimates_are_map_under_the_prior():
    m = irt.fit(irt.datasets.load_lsat6(), "3pl")
    note = "estimates: MAP under Beta(5, 17) on c; SEs include the prior"
    assert note in m.summary().splitlines() and m.items.attrs["note"] == note
    other = irt.fit(irt.datasets.load_lsat6(), "3pl", guessing_prior=(2, 9))
    assert "MAP under Beta(2, 9) on c" in other.summary()


def _simulated_3pl(seed=11, n=3000):
    rng = np.random.default_rng(seed)
    a = np.array([1.6, 1.8, 1.5, 2.0, 1.7, 1.4])
    b = np.array([0.5, 1.0, 0.0, 1.5, 0.8, -0.3])
    c = np.array([0.25, 0.15, 0.2, 0.3, 0.1, 0.2])
    m = irt.IRTModel.from_parameters(a, b, c)
    return m.simulate(rng.standard_normal(n), seed=seed)


def _pattern_loglik(X):
    """The 3PL marginal log-likelihood (N(0, 1) on the fit's 61-node grid) in NumPy, summed over the
    distinct answer patterns with their counts (the same number, far cheaper for finite differences)."""
    patterns, counts = np.unique(X, axis=0, return_counts=True)
    nodes = np.linspace(-6.0, 6.0, 61)
    w = np.exp(-0.5 * nodes**2)
    w /= w.sum()
    right, wrong = (patterns == 1).astype(float), (patterns == 0).astype(float)

    def f(a, b, c):
        P = c + (1 - c) / (1 + np.exp(-a[None, :] * (nodes[:, None] - b[None, :])))
        L = right @ np.log(P).T + wrong @ np.log1p(-P).T
        m = L.max(axis=1, keepdims=True)
        return float(counts @ (m[:, 0] + np.log(np.exp(L - m) @ w)))

    return f


def test_3pl_without_a_prior_is_maximum_likelihood():
    """guessing_prior=None maximises the marginal likelihood itself: its gradient, by central differences
    of an independent NumPy log-likelihood in (a, b, logit c), vanishes, where the MAP fit's does not."""
    X = _simulated_3pl()
    loglik = _pattern_loglik(X)

    def marginal_loglik_numpy(_, a, b, c):
        return loglik(a, b, c)

    ml = irt.fit(X, "3pl", guessing_prior=None, tol=1e-6, loglik_tol=1e-12)
    mp = irt.fit(X, "3pl", tol=1e-6, loglik_tol=1e-12)
    assert ml.guessing_prior is None and "maximum likelihood (no prior on c)" in ml.summary()
    assert ml.loglik > mp.loglik

    def grad(model):
        x = np.concatenate([model.discrimination, model.difficulty,
                            np.log(model.guessing / (1 - model.guessing))])
        f = lambda y: marginal_loglik_numpy(X, y[:6], y[6:12], 1 / (1 + np.exp(-y[12:])))
        g = np.empty_like(x)
        for i in range(x.size):
            e = np.zeros_like(x)
            e[i] = 1e-5
            g[i] = (f(x + e) - f(x - e)) / 2e-5
        return g

    assert np.max(np.abs(grad(ml))) < 0.05
    assert np.max(np.abs(grad(mp))) > 1.0
    # and its SEs are those of the likelihood alone (no prior term in the information)
    from test_irt_fit import fd_covariance

    assert ml.loglik == pytest.approx(loglik(ml.discrimination, ml.difficulty, ml.guessing), abs=1e-6)
    assert ml.converged and not any(ml.flags)
    x = np.concatenate([ml.discrimination, ml.difficulty, ml.guessing])
    cov = fd_covariance(lambda y: marginal_loglik_numpy(X, y[:6], y[6:12], y[12:]), x)
    np.testing.assert_allclose(np.sqrt(np.diag(ml.covariance)), np.sqrt(np.diag(cov)), rtol=0.01)


def test_3pl_without_a_prior_flags_what_the_data_do_not_identify():
    """LSAT6 says nothing about guessing: under ML the asymptotes run to 0, and the fit says so."""
    with pytest.warns(irt.DataWarning):
        m = irt.fit(irt.datasets.load_lsat6(), "3pl", guessing_prior=None, max_iter=200)
    assert m.converged is False and any(m.flags) and m.warnings
    assert "flag" in m.items.columns and m.items.attrs["note"].startswith("estimates: maximum likelihood")


@pytest.mark.parametrize("model, options, message", [
    ("3pl", {"priors": "weak"}, "keeps the Beta\\(5, 17\\) prior"),
    (["3pl", "2pl", "3pl", "2pl", "2pl"], {"guessing_prior": (2.0, 9.0)}, "3PL items of a mixed model"),
    (["3pl", "2pl", "3pl", "2pl", "2pl"], {"guessing_prior": None}, "3PL items of a mixed model"),
    ("3pl", {"guessing_prior": (0.5, 3.0)}, "at least 1"),
])
def test_guessing_prior_options_that_cannot_be_honoured_are_refused(model, options, message):
    kwargs = dict(options)
    if "priors" in kwargs:
        kwargs["guessing_prior"] = None
    with pytest.raises(ParameterError, match=message):
        irt.fit(irt.datasets.load_lsat6(), model, **kwargs)


def test_a_mixed_models_summary_says_how_its_3pl_items_were_estimated():
    data = irt.datasets.load_lsat6()
    mixed = irt.fit(data, ["3pl", "2pl", "2pl", "3pl", "2pl"])
    text = mixed.summary()
    assert "3PL items: MAP under Beta(5, 17) on c; SEs include the prior" in text
    # the standard errors are named as in .items
    assert "se_a" in text and "se_c" in text and "se(" not in text
    assert "Beta" not in irt.fit(irt.datasets.load_environment(), "graded").summary()
