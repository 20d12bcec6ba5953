"""Bootstrap, Gibbs chains and the chunked runner with its progress bar and Ctrl-C."""

import dataclasses
import os
import signal
import sys
import types
import warnings

import numpy as np
import pytest

import korvane
import korvane_irt as irt
from korvane_irt import _progress, resampling
from korvane_irt.resampling import bootstrap, gibbs


@pytest.fixture(scope="module")
def small():
    rng = np.random.default_rng(31)
    model = irt.IRTModel.from_parameters(rng.uniform(0.8, 1.8, 6), rng.normal(0.0, 0.8, 6))
    return model.simulate(rng.normal(size=300), seed=2)


# ------------------------------------------------------------------ bootstrap


@pytest.mark.parametrize("chunk_size", [1, 4, 7])
def test_bootstrap_chunks_give_the_numbers_of_one_kernel_call(small, chunk_size):
    result = bootstrap(small, 10, seed=123, chunk_size=chunk_size, max_iter=300, tol=1e-4)
    a, b = korvane.bootstrap_fit_2pl(small, 10, 41, 300, 1e-4, 123)
    assert result.discrimination.tobytes() == a.tobytes()
    assert result.difficulty.tobytes() == b.tobytes()


def test_bootstrap_seed_offsets_shift_the_replicates(small):
    first = bootstrap(small, 4, seed=50, max_iter=200, tol=1e-4)
    shifted = bootstrap(small, 3, seed=51, max_iter=200, tol=1e-4)
    assert first.discrimination[1:].tobytes() == shifted.discrimination.tobytes()


def test_bootstrap_errors_are_on_the_standard_normal_scale():
    rng = np.random.default_rng(8)
    truth = irt.IRTModel.from_parameters(rng.uniform(0.9, 1.6, 6), rng.normal(0.0, 0.7, 6))
    x = truth.simulate(rng.normal(size=1000), seed=5)
    model = irt.fit(x, "2pl")
    result = bootstrap(x, 100, model=model, seed=9)
    ratio_a = result.se_discrimination / model.se_discrimination
    ratio_b = result.se_difficulty / model.se_difficulty
    assert 0.8 < np.mean(ratio_a) < 1.25 and 0.8 < np.mean(ratio_b) < 1.25
    # the replicates scatter around the estimates of the fitted model
    np.testing.assert_allclose(result.discrimination.mean(0), model.discrimination, atol=0.1)
    np.testing.assert_array_equal(result.estimate_discrimination, model.discrimination)
    table = result.table
    assert list(table.columns) == ["a", "se_a", "a_low", "a_high", "b", "se_b", "b_low", "b_high"]
    assert np.all(table["a_low"] < table["a"]) and np.all(table["a"] < table["a_high"])


def test_bootstrap_without_a_model_reports_the_em_fit_and_names(small):
    pd = pytest.importorskip("pandas")
    frame = pd.DataFrame(small, columns=list("ABCDEF"))
    result = bootstrap(frame, 3, seed=1, max_iter=300, tol=1e-4)
    a, b, _, _, _ = korvane.em_fit_2pl(small, 41, 300, 1e-4)
    assert result.estimate_discrimination.tobytes() == a.tobytes()
    assert result.item_names == tuple("ABCDEF") and list(result.table.index) == list("ABCDEF")
    empty = bootstrap(small, 0, max_iter=10)
    assert empty.discrimination.shape == (0, 6) and np.isnan(empty.se_difficulty).all()


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"n_quad": 21}, "fixed node table"),
        ({"n_quad": 15}, "standard-normal"),
        ({"n_quad": 3}, "n_quad"),
        ({"n_bootstrap": -1}, "n_bootstrap"),
        ({"tol": 0.0}, "tol"),
        ({"seed": -3}, "seed"),
        ({"level": 1.0}, "level"),
        ({"chunk_size": 0}, "chunk_size"),
        ({"chunk_size": "x"}, "chunk_size must be an integer"),
        ({"chunk_size": 1.5}, "chunk_size must be an integer"),
        ({"chunk_size": True}, "chunk_size must be an integer"),
        ({"level": "x"}, "level must be a number"),
        ({"tol": True}, "tol must be a number"),
        ({"tol": "1e-4"}, "tol must be a number"),
        ({"tol": float("nan")}, "tol must be a positive number"),
    ],
)
def test_bootstrap_options_are_checked(small, kwargs, message):
    options = {"n_bootstrap": 2, "max_iter": 5, **kwargs}
    with pytest.raises(irt.ParameterError, match=message):
        bootstrap(small, **options)


def test_numpy_numbers_are_taken_as_the_same_options(small):
    plain = bootstrap(small, 3, seed=4, chunk_size=2, max_iter=100, tol=float(np.float32(1e-3)), level=0.9)
    numpy = bootstrap(small, 3, seed=4, chunk_size=np.int64(2), max_iter=np.int64(100), tol=np.float32(1e-3),
                      level=np.float64(0.9))
    assert numpy.discrimination.tobytes() == plain.discrimination.tobytes()


def test_bootstrap_refuses_a_model_it_cannot_refit(small):
    one = irt.IRTModel.from_parameters(np.ones(6), np.zeros(6))
    one = dataclasses.replace(one, kind="1pl")
    with pytest.raises(irt.ParameterError, match="1PL"):
        bootstrap(small, 2, model=one)


@pytest.fixture(scope="module")
def fitted():
    rng = np.random.default_rng(4)
    truth = irt.IRTModel.from_parameters(rng.uniform(0.8, 1.6, 8), rng.normal(0.0, 0.8, 8))
    return irt.fit(truth.simulate(rng.normal(size=1000), seed=3), "2pl")


def test_parametric_bootstrap_errors_match_the_observed_information(fitted):
    result = bootstrap(fitted, 100, seed=2)
    assert result.method == "parametric" and result.converged.all()
    # replicates that shared random numbers (seeds one apart in the
    # simulation kernel) came out about 15 % too close together
    assert 0.9 < np.mean(result.se_discrimination / fitted.se_discrimination) < 1.15
    assert 0.9 < np.mean(result.se_difficulty / fitted.se_difficulty) < 1.15
    np.testing.assert_array_equal(result.estimate_difficulty, fitted.difficulty)


def test_parametric_bootstrap_chunks_and_kinds(fitted):
    whole = bootstrap(fitted, 6, seed=8)
    pieces = bootstrap(fitted, 6, seed=8, chunk_size=1)
    assert whole.discrimination.tobytes() == pieces.discrimination.tobytes()
    assert whole.difficulty.tobytes() == pieces.difficulty.tobytes()
    x = fitted.simulate(np.random.default_rng(1).normal(size=500), seed=1)
    three = bootstrap(irt.fit(x, "3pl"), 3, seed=1, n_persons=400)
    assert three.kind == "3pl" and three.guessing.shape == (3, 8)
    assert list(three.table.columns)[-2:] == ["c", "se_c"]
    one = bootstrap(irt.fit(x, "1pl"), 3, seed=1)
    assert np.all(one.discrimination == one.discrimination[:, :1])  # one common slope per replicate
    assert "parametric replicates of the 1PL fit" in repr(one)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda m, x: bootstrap(m, 2, model=m), "not both"),
        (lambda m, x: bootstrap(x, 2, n_persons=10), "parametric"),
        (lambda m, x: bootstrap(irt.IRTModel.from_parameters(np.ones(3), np.zeros(3)), 2), "n_persons"),
        (lambda m, x: bootstrap(m, 2, n_persons=1), "n_persons"),
    ],
    ids=["model-twice", "n_persons-with-data", "no-person-count", "one-person"],
)
def test_parametric_bootstrap_options(fitted, small, call, message):
    with pytest.raises(irt.ParameterError, match=message):
        call(fitted, small)


# ---------------------------------------- parametric replicates lacking a category

def _first_draw(model, seed, r, n):
    theta = np.random.default_rng(seed + r).standard_normal(n)
    return model.simulate(theta, seed=seed + r * n)


def _lacks(x, labels):
    return any(len(np.unique(x[:, j])) < len(codes) for j, codes in enumerate(labels))


class _Refits:
    """A stand-in for the fit: records the data and returns numbers computed from them."""

    def __init__(self):
        self.data = []

    def __call__(self, x, kind, item_names=None, se=True):
        self.data.append(np.array(x))
        mean = x.mean(axis=0).astype(np.float64)
        return types.SimpleNamespace(discrimination=1.0 + mean, difficulty=-mean, guessing=np.zeros(x.shape[1]),
                                     converged=True)


def _graded_bank():
    return irt.IRTModel.from_parameters(
        model="graded", parameters=[[1.2, 2.5, -2.5], [1.0, 0.5, -1.0], [1.5, 3.0, 1.5, -3.0]],
        categories=[[1, 2, 3], [0, 1, 2], [0, 1, 2, 3]])


@pytest.mark.parametrize("which, n_persons, n_rep", [("lsat6", 50, 100), ("graded", 25, 30)])
def test_replicates_lacking_a_category_are_drawn_again(monkeypatch, which, n_persons, n_rep):
    # LSAT6's 2PL with 50 persons: a replicate of seed 0 has an item everyone got right
    if which == "lsat6":
        model = irt.fit(irt.datasets.load_lsat6(), "2pl")
    else:
        model = _graded_bank()
    labels = model._as_bank().labels
    expected = [r for r in range(n_rep) if _lacks(_first_draw(model, 0, r, n_persons), labels)]
    assert expected  # the case the rule is for occurs
    refits = _Refits()
    monkeypatch.setattr(irt.fitting, "fit", refits)
    result = bootstrap(model, n_rep, n_persons=n_persons, seed=0)
    assert list(np.flatnonzero(result.redraws)) == expected and result.n_redrawn == len(expected)
    assert result.n_failed == 0 and not result.failed.any() and np.isfinite(result.se_difficulty).all()
    assert len(refits.data) == n_rep and not any(_lacks(x, labels) for x in refits.data)
    for r, x in enumerate(refits.data):
        if r not in expected:  # a replicate drawn once keeps its documented streams
            assert x.tobytes() == _first_draw(model, 0, r, n_persons).tobytes()
    assert f"{len(expected)} replicate(s) drawn again" in repr(result)
    again = _Refits()
    monkeypatch.setattr(irt.fitting, "fit", again)
    pieces = bootstrap(model, n_rep, n_persons=n_persons, seed=0, chunk_size=7)
    assert pieces.difficulty.tobytes() == result.difficulty.tobytes()
    assert pieces.redraws.tolist() == result.redraws.tolist()


def test_failed_replicates_are_left_out_of_errors_and_intervals(monkeypatch):
    model = irt.IRTModel.from_parameters([0.825, 0.723, 0.890, 0.689, 0.658], [-3.36, -1.37, -0.28, -1.87, -3.12])
    labels = model._as_bank().labels
    lacking = [r for r in range(100) if _lacks(_first_draw(model, 0, r, 50), labels)]
    monkeypatch.setattr(resampling, "MAX_REDRAWS", 0)  # no second draws: those replicates fail
    monkeypatch.setattr(irt.fitting, "fit", _Refits())
    with pytest.warns(irt.DataWarning, match=f"{len(lacking)} of 100 parametric replicates failed"):
        result = bootstrap(model, 100, n_persons=50, seed=0, level=0.8)
    assert list(np.flatnonzero(result.failed)) == lacking and result.n_failed == len(lacking)
    assert np.isnan(result.difficulty[lacking]).all() and not result.converged[lacking].any()
    kept = np.delete(result.difficulty, lacking, axis=0)
    assert np.isfinite(kept).all()
    np.testing.assert_array_equal(result.se_difficulty, kept.std(axis=0, ddof=1))
    np.testing.assert_array_equal(result.interval()["b_low"], np.quantile(kept, 0.1, axis=0))
    assert "failed" in repr(result) and "did not converge" not in repr(result)


def test_a_replicate_whose_every_draw_lacks_a_category_fails_without_an_exception():
    # an item nobody can miss: every draw has it right for everyone
    model = irt.IRTModel.from_parameters([1.0, 1.2, 0.8], [-40.0, 0.0, 0.5])
    with pytest.warns(irt.DataWarning, match="3 of 3 parametric replicates failed"):
        result = bootstrap(model, 3, n_persons=30, seed=5)
    assert result.failed.all() and (result.redraws == resampling.MAX_REDRAWS).all()
    assert np.isnan(result.se_discrimination).all() and np.isnan(result.table["b_low"]).all()
    assert "3 of them failed (all 21 draws lacked a category)" in repr(result)


def test_redrawn_replicates_are_refitted_for_real():
    model = irt.IRTModel.from_parameters([1.5, 1.0, 1.5], [-1.5, 0.0, 1.5])
    with warnings.catch_warnings():
        warnings.simplefilter("error", irt.DataWarning)  # no replicate fails, so nothing is reported
        result = bootstrap(model, 3, n_persons=12, seed=0)
    # replicate 0 of seed 0 has a constant item in its first draw
    assert result.redraws[0] > 0 and result.redraws[1:].tolist() == [0, 0]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", irt.DataWarning)  # runaway estimates of 12 persons
        first = irt.fit(_first_draw(model, 0, 1, 12), "2pl", se=False)
    assert result.difficulty[1].tobytes() == first.difficulty.tobytes()
    assert np.isfinite(result.difficulty).all() and np.isfinite(result.se_difficulty).all()


# ---------------------------------------------------------------------- Gibbs


def test_gibbs_chains_are_single_chain_calls_with_offset_seeds(small):
    result = gibbs(small, 60, burnin=20, thin=3, n_chains=3, seed=40)
    assert result.discrimination.shape == (3, 14, 6) and result.theta.shape == (3, 14, 300)
    for chain in range(3):
        a, b, th, ll = korvane.gibbs_sample_2pl(small, 60, 20, 3, 40 + chain)
        assert result.discrimination[chain].tobytes() == a.tobytes()
        assert result.difficulty[chain].tobytes() == b.tobytes()
        assert result.theta[chain].tobytes() == th.tobytes()
        np.testing.assert_allclose(result.loglik[chain], ll, rtol=1e-12)  # a parallel sum
    assert not np.array_equal(result.discrimination[0], result.discrimination[1])


def test_gibbs_summary_and_convergence_measure():
    rng = np.random.default_rng(3)
    truth = irt.IRTModel.from_parameters(rng.uniform(0.8, 1.6, 8), rng.normal(0.0, 0.8, 8))
    x = truth.simulate(rng.normal(size=600), seed=1)
    result = gibbs(x, 1200, burnin=400, n_chains=2, seed=2, keep_theta=False)
    assert result.theta is None
    # the posterior means sit within a few posterior SDs of the marginal
    # maximum-likelihood estimates
    mml = irt.fit(x, "2pl")
    table = result.table
    assert np.all(np.abs(table["a_mean"] - mml.discrimination) < 2.5 * table["a_sd"])
    assert np.all(np.abs(table["b_mean"] - mml.difficulty) < 2.5 * table["b_sd"])
    assert np.all(table["a_sd"] < 0.5) and np.all(table["b_sd"] < 0.5)
    assert np.all(result.rhat_difficulty < 1.1) and np.all(result.rhat_discrimination < 1.1)
    assert np.isnan(gibbs(x, 30, burnin=10, seed=2).rhat_discrimination).all()
    assert "2 chain(s) x 800 draws" in repr(result)


def test_gibbs_with_burnin_past_the_end_has_no_draws(small):
    result = gibbs(small, 10, burnin=10)
    assert result.discrimination.shape == (1, 0, 6) and "no stored draws" in repr(result)


# ----------------------------------------------------------- chunked runner


def test_chunk_ranges_cover_the_range():
    assert _progress.chunk_ranges(10, 4) == [(0, 4), (4, 8), (8, 10)]
    assert _progress.chunk_ranges(0, 4) == []
    with pytest.raises(irt.ParameterError):
        _progress.chunk_ranges(5, 0)


class _Bar:
    def __init__(self):
        self.updates, self.closed = [], False

    def update(self, n):
        self.updates.append(n)

    def close(self):
        self.closed = True


def test_bar_counts_every_unit_and_closes(monkeypatch):
    bars = []
    monkeypatch.setattr(_progress, "make_bar", lambda total, desc, progress: bars.append(_Bar()) or bars[-1])
    out = _progress.run_chunked(lambda s, e: (s, e), 10, chunk_size=4, progress=True)
    assert out == [(0, 4), (4, 8), (8, 10)]
    assert bars[0].updates == [4, 4, 2] and bars[0].closed


def test_ctrl_c_stops_between_chunks_and_closes_the_bar(monkeypatch, small, sigint_raises):
    # The signal arrives while a kernel call runs; Python raises it as soon as
    # the call returns, so the next chunk never starts.
    bars, calls = [], []
    monkeypatch.setattr(_progress, "make_bar", lambda total, desc, progress: bars.append(_Bar()) or bars[-1])
    real = resampling.kernel_call

    def interrupted_call(fn, *args):
        calls.append(args[-1])
        if len(calls) == 2:
            os.kill(os.getpid(), signal.SIGINT)
        return real(fn, *args)

    monkeypatch.setattr(resampling, "kernel_call", interrupted_call)
    with pytest.raises(KeyboardInterrupt):
        bootstrap(small, 10, model=irt.IRTModel.from_parameters(np.ones(6), np.zeros(6)), seed=7,
                  chunk_size=2, max_iter=50, tol=1e-3, progress=True)
    assert calls == [7, 9]
    assert bars[0].updates == [2] and bars[0].closed


@pytest.mark.parametrize("progress, terminal, shown", [(False, True, False), (True, False, False), (True, True, True)])
def test_bar_only_when_asked_and_on_a_terminal(monkeypatch, capsys, progress, terminal, shown):
    monkeypatch.setattr(_progress, "_stderr_is_terminal", lambda: terminal)
    monkeypatch.setitem(sys.modules, "tqdm", None)  # the plain counter stands in for tqdm
    monkeypatch.setitem(sys.modules, "tqdm.auto", None)
    _progress.run_chunked(lambda s, e: None, 6, chunk_size=3, progress=progress, desc="work")
    err = capsys.readouterr().err
    assert ("work: 6/6" in err) is shown
    assert err == "" or shown


def test_tqdm_is_used_when_installed(monkeypatch):
    tqdm = pytest.importorskip("tqdm.auto")
    monkeypatch.setattr(_progress, "_stderr_is_terminal", lambda: True)
    bar = _progress.make_bar(5, "x", True)
    try:
        assert isinstance(bar, tqdm.tqdm)
    finally:
        bar.close()


@pytest.mark.parametrize("prior", [None, (2.0, 9.0)])
def test_a_3pl_is_refitted_under_the_prior_it_was_fitted_with(monkeypatch, prior):
    # plain ML stays ML, and another Beta prior stays that prior, in every replicate
    model = irt.IRTModel.from_parameters([1.0, 1.2, 0.8], [-0.5, 0.0, 0.5], [0.2, 0.1, 0.15])
    model = dataclasses.replace(model, guessing_prior=prior, n_persons=200)
    seen = []

    def stand_in(x, kind, item_names=None, se=True, **options):
        seen.append((kind, options))
        return types.SimpleNamespace(discrimination=np.ones(3), difficulty=np.zeros(3), guessing=np.zeros(3),
                                     converged=True)

    monkeypatch.setattr(irt.fitting, "fit", stand_in)
    bootstrap(model, 3, seed=1)
    assert seen == [("3pl", {"guessing_prior": prior})] * 3


def test_a_penalised_fit_is_not_bootstrapped_without_its_priors():
    model = irt.fit(irt.datasets.load_lsat6(), "2pl", priors="weak")
    with pytest.raises(irt.ParameterError, match="priors="):
        bootstrap(model, 2, n_persons=100)
