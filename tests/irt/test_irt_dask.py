"""The Dask path of korvane_irt against the single-process calls.

A LocalCluster with two worker processes (one thread each) is started inside
this module and stopped at its end; nothing outside the test is needed.
"""

from __future__ import annotations

import os
import signal
import threading
import types
import warnings

import numpy as np
import pytest

da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")
pytest.importorskip("dask.dataframe")

import korvane_irt as irt  # noqa: E402
from korvane_irt import distributed as kd  # noqa: E402
from korvane_irt import cat  # noqa: E402


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None, silence_logs=40
    )
    with distributed.Client(cluster) as c:
        yield c
    cluster.close()


def _bank(n_items, seed=7):
    rng = np.random.default_rng(seed)
    return rng.uniform(0.6, 2.0, n_items), rng.normal(0.0, 1.0, n_items)


# Chunkings of 1000 rows: even, uneven, a single chunk, a chunk of one row, an empty chunk.
CHUNKINGS = [(250,), ((100, 400, 1, 499),), (1000,), ((1, 999),), ((400, 0, 600),)]


# --------------------------------------------------------------------------
# Reading files and converting chunks


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    pd = pytest.importorskip("pandas")
    rng = np.random.default_rng(11)
    codes = (rng.random((600, 6)) < 0.6).astype(np.float64)
    codes[rng.random(codes.shape) < 0.05] = 9.0  # "not reached"
    codes[rng.random(codes.shape) < 0.05] = np.nan  # empty cells
    frame = pd.DataFrame(codes, columns=[f"q{j}" for j in range(1, 7)])
    frame.insert(0, "student", [f"s{i:04d}" for i in range(600)])
    root = tmp_path_factory.mktemp("responses")
    frame.iloc[:300].to_csv(root / "part-0.csv", index=False, na_rep="")
    frame.iloc[300:].to_csv(root / "part-1.csv", index=False, na_rep="")
    (root / "pq").mkdir()
    frame.iloc[:250].to_parquet(root / "pq" / "part-0.parquet")
    frame.iloc[250:].to_parquet(root / "pq" / "part-1.parquet")
    return root, frame


@pytest.mark.parametrize("kind", ["csv", "parquet"])
def test_reading_files_gives_the_single_process_intake(client, files, kind):
    root, frame = files
    items = ["q5", "q1", "q3"]  # by name, in the order asked for
    path = str(root / "part-*.csv") if kind == "csv" else str(root / "pq")
    got = kd.read_responses(path, items, id_column="student", missing=9)
    want = irt.as_responses(frame[items], missing=9)
    assert got.item_names == ("q5", "q1", "q3")
    assert got.matrix.dtype == np.int32
    np.testing.assert_array_equal(got.matrix.compute(), want.matrix)
    np.testing.assert_array_equal(got.person_ids.compute(), frame["student"].to_numpy())


def test_reading_reports_unknown_columns_and_codes(client, files):
    root, _ = files
    with pytest.raises(irt.ResponseError, match="no columns q7, grade; its columns are student, q1"):
        kd.read_responses(str(root / "pq"), ["q1", "q7", "grade"])
    # without missing=9 the code 9 is reported as in the single-process intake
    with pytest.raises(irt.ResponseError, match="pass missing=9"):
        kd.read_responses(str(root / "part-*.csv"), id_column="student")


def test_chunk_conversion_and_warnings_follow_the_intake(client):
    rng = np.random.default_rng(5)
    raw = (rng.random((400, 5)) < 0.5).astype(np.float64)
    raw[:, 2] = 1.0  # no variance
    raw[17] = np.nan  # a person with nothing answered
    raw[3, 4] = -9.0
    x = da.from_array(raw, chunks=(90, 2))  # column chunks are merged
    with pytest.warns(irt.DataWarning) as record:
        got = kd.as_dask_responses(x)
    messages = " | ".join(str(w.message) for w in record)
    assert "item3" in messages and "no variance" in messages and "1 person answered no item" in messages
    assert got.matrix.chunks[1] == (5,)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", irt.DataWarning)
        np.testing.assert_array_equal(got.matrix.compute(), irt.as_responses(raw).matrix)
    with pytest.raises(irt.ResponseError, match="3 item names were given for 5 items"):
        kd.as_dask_responses(x, item_names=["a", "b", "c"], check=False)
    with pytest.raises(irt.InputTypeError):
        kd.as_dask_responses(raw)


# --------------------------------------------------------------------------
# Adaptive tests


@pytest.mark.parametrize("replications, rules", [
    (1, {}),
    (3, {"estimator": "ml", "exposure": "randomesque", "randomesque": 3}),
    (1002, {}),
    (2, {"exposure": "sympson-hetter", "max_exposure": 0.3, "cut_scores": [0.0]}),
])
# three calibration iterations are too few to settle, and both paths say so
@pytest.mark.filterwarnings("ignore:the Sympson-Hetter calibration did not settle")
def test_adaptive_tests_by_chunks_equal_the_single_call(client, replications, rules):
    a, b = _bank(40)
    model = irt.IRTModel.from_parameters(a, b)
    rng = np.random.default_rng(3)
    theta = rng.normal(size=150 if replications < 1000 else 7)
    seed = 2**64 - 3  # the per-run seeds wrap around
    kwargs = dict(replications=replications, seed=seed, se_target=0.35, max_items=10, bins=4,
                  calibration_examinees=300, calibration_iterations=3, **rules)
    want = cat.simulate_cat(model, theta, **kwargs)
    got = kd.simulate_cat(model, da.from_array(theta, chunks=((20, 1, 129) if theta.size > 7 else (3, 4),)), **kwargs)
    for field in ("theta", "theta_hat", "se", "n_items", "replication", "administered", "responses",
                  "theta_history", "se_history", "classification", "seeds"):
        np.testing.assert_array_equal(np.asarray(getattr(got, field).compute()), getattr(want, field), err_msg=field)
    assert list(got.stop_reason.compute()) == list(want.stop_reason)
    np.testing.assert_array_equal(got.n_runs, want.n_runs)
    for field in ("group_theta", "bias", "rmse", "mean_items", "mean_se"):
        np.testing.assert_allclose(getattr(got, field), getattr(want, field), rtol=1e-12, atol=1e-13, err_msg=field)
    np.testing.assert_allclose(got.exposure, want.exposure, rtol=1e-12)
    np.testing.assert_allclose(got.overlap, want.overlap, rtol=1e-12)


@pytest.mark.parametrize("bins", [10**9, [-1.0, 0.0, 1.0]])
def test_adaptive_test_bins_by_chunks_equal_the_single_call(client, bins):
    # more bins than abilities give one bin per ability, in both paths, and
    # neither allocates by the number of bins asked for
    a, b = _bank(20)
    model = irt.IRTModel.from_parameters(a, b)
    theta = np.random.default_rng(8).normal(size=30)
    kwargs = dict(seed=5, se_target=0.4, max_items=6, bins=bins)
    want = cat.simulate_cat(model, theta, **kwargs)
    got = kd.simulate_cat(model, da.from_array(theta, chunks=10), **kwargs)
    np.testing.assert_array_equal(got.n_runs, want.n_runs)
    assert want.n_runs.size == (30 if np.ndim(bins) == 0 else 2)
    for field in ("group_theta", "bias", "rmse", "mean_items"):
        np.testing.assert_allclose(getattr(got, field), getattr(want, field), rtol=1e-12, atol=1e-13, err_msg=field)


def test_adaptive_tests_with_sequential_exposure_control_stay_in_process(client):
    a, b = _bank(20)
    model = irt.IRTModel.from_parameters(a, b)
    with pytest.raises(irt.ParameterError, match="in process"):
        kd.simulate_cat(model, da.from_array(np.zeros(10), chunks=5), exposure="eligibility")


# --------------------------------------------------------------------------
# Scoring and simulation


@pytest.fixture(scope="module")
def scoring_data():
    rng = np.random.default_rng(21)
    a, b = _bank(12)
    theta = rng.normal(size=1000)
    X = (rng.random((1000, 12)) < 1.0 / (1.0 + np.exp(-a * (theta[:, None] - b)))).astype(np.int32)
    X[rng.random(X.shape) < 0.1] = -1  # missing answers send WLE and EAPsum down their other paths
    X[0] = 1  # a perfect score with one item missing, alone in a one-row chunk: with a
    X[0, 3] = -1  # narrow theta_range its MAP and WLE searches end at the interval's edge
    X[1] = -1  # nothing answered
    X[500:520, :6] = -1
    models = {
        "2pl": irt.IRTModel.from_parameters(a, b),
        "3pl": irt.IRTModel.from_parameters(a, b, np.full(12, 0.15)),
    }
    return X, models


NARROW = {"theta_range": (-1.5, 1.5)}


@pytest.mark.parametrize("kind", ["2pl", "3pl"])
@pytest.mark.parametrize(
    "method, options",
    [("eap", {}), ("map", {}), ("wle", {}), ("eapsum", {}), ("map", NARROW), ("wle", NARROW), ("eap", NARROW)],
)
@pytest.mark.parametrize("chunks", CHUNKINGS)
def test_blockwise_scores_equal_the_single_call_bit_for_bit(client, scoring_data, kind, method, options, chunks):
    X, models = scoring_data
    model = models[kind]
    want = model.score(X, method=method, **options)
    got = model.score(da.from_array(X, chunks=chunks + ((12,),)), method=method, **options)
    assert got.method == want.method
    theta, se = da.compute(got.theta, got.se)
    np.testing.assert_array_equal(theta, want.theta)
    np.testing.assert_array_equal(se, want.se)


def test_scoring_a_dask_dataframe_matches_columns_by_name(client, scoring_data):
    pd = pytest.importorskip("pandas")
    dd = pytest.importorskip("dask.dataframe")
    X, models = scoring_data
    names = [f"q{j}" for j in range(12)]
    model = irt.IRTModel.from_parameters(models["2pl"].discrimination, models["2pl"].difficulty, item_names=names)
    frame = pd.DataFrame(np.where(X < 0, np.nan, X), columns=names)
    got = model.score(dd.from_pandas(frame, npartitions=3), method="wle")
    np.testing.assert_array_equal(got.theta.compute(), model.score(frame, method="wle").theta)
    with pytest.raises(irt.ResponseError, match="not the model's items"):
        model.score(dd.from_pandas(frame[names[::-1]], npartitions=3))


def test_scoring_checks_options_and_items_before_any_chunk_runs(client, scoring_data):
    X, models = scoring_data
    x = da.from_array(X, chunks=(250, 12))
    with pytest.raises(irt.ParameterError, match="method"):
        models["2pl"].score(x, method="median")
    with pytest.raises(irt.ResponseError, match="11 items"):
        models["2pl"].score(x[:, :11])


@pytest.mark.parametrize("kind", ["2pl", "3pl"])
@pytest.mark.parametrize("chunks", CHUNKINGS)
def test_chunked_simulation_equals_the_single_call(client, scoring_data, kind, chunks):
    _, models = scoring_data
    theta = np.random.default_rng(4).normal(size=1000)
    seed = 2**64 - 600  # rows past 600 wrap around to small seeds
    want = models[kind].simulate(theta, seed=seed)
    got = models[kind].simulate(da.from_array(theta, chunks=chunks), seed=seed)
    assert got.chunks == (da.from_array(theta, chunks=chunks).chunks[0], (12,))
    np.testing.assert_array_equal(got.compute(), want)


# --------------------------------------------------------------------------
# Calibration


@pytest.fixture(scope="module")
def calibration():
    a, b = _bank(20, seed=12)
    rng = np.random.default_rng(8)
    theta = rng.normal(size=20000)
    X = irt.IRTModel.from_parameters(a, b).simulate(theta, seed=3)
    X[rng.random(X.shape) < 0.04] = -1
    return X, {}


def _reference(calibration, kind):
    X, cache = calibration
    if kind not in cache:
        cache[kind] = irt.fit(X, kind)
    return cache[kind]


def _assert_same_fit(got, want, atol):
    assert got.kind == want.kind and got.item_names == want.item_names
    assert got.n_iter == want.n_iter and got.converged and want.converged
    for field in ("discrimination", "difficulty", "se_discrimination", "se_difficulty", "covariance"):
        np.testing.assert_allclose(getattr(got, field), getattr(want, field), rtol=0, atol=atol, err_msg=field)
    assert got.loglik == pytest.approx(want.loglik, rel=atol, abs=0)
    assert got.parameter_names == want.parameter_names and got.n_persons == want.n_persons


@pytest.mark.parametrize(
    "kind, chunks",
    [("2pl", ((2500,) * 8,)), ("1pl", ((7001, 3, 0, 6000, 6996),))],
)
def test_distributed_fit_equals_the_single_process_fit(client, calibration, kind, chunks):
    X, _ = calibration
    want = _reference(calibration, kind)
    got = irt.fit(da.from_array(X, chunks=chunks + ((5, 15),)), kind)  # column chunks merged
    _assert_same_fit(got, want, atol=1e-8)


def test_distributed_fit_reads_files_and_refuses_what_the_single_fit_refuses(client, calibration, tmp_path):
    pd = pytest.importorskip("pandas")
    X, _ = calibration
    frame = pd.DataFrame(np.where(X[:4000] < 0, 9, X[:4000]), columns=[f"i{j:02d}" for j in range(20)])
    frame.to_parquet(tmp_path / "a.parquet", row_group_size=1000)
    from_file = irt.fit(kd.read_responses(tmp_path / "a.parquet", missing=9), "2pl", se=False)
    in_memory = irt.fit(frame, "2pl", missing=9, se=False)
    assert from_file.item_names == in_memory.item_names == tuple(frame.columns)
    np.testing.assert_allclose(from_file.difficulty, in_memory.difficulty, rtol=0, atol=1e-8)

    flat = X[:3000].copy()
    flat[:, 4] = 1
    with pytest.raises(irt.ResponseError, match="item5 \\(all right\\)"):
        irt.fit(da.from_array(flat, chunks=(1000, 20)), "2pl")
    with pytest.raises(irt.ParameterError, match="3PL"):
        irt.fit(da.from_array(X, chunks=(5000, 20)), "3pl")


# A killed worker's chunks are recomputed by Dask from the graph, so the fit
# recovers with the very same bits; a restart drops the data the fit keeps in
# the workers' memory, which cannot be recomputed, so the fit stops with a
# ClusterError.  Neither may ever return numbers from incomplete sums.
@pytest.mark.parametrize("disturbance, recovers", [("kill a worker", True), ("restart the cluster", False)])
def test_losing_workers_mid_fit_recovers_exactly_or_fails_clearly(client, calibration, disturbance, recovers):
    X, _ = calibration
    x = da.from_array(X[:8000], chunks=(1000, 20))
    undisturbed = kd.fit(x, "2pl", se=False)
    calls = []

    def disturb(n_iter, loglik):
        calls.append(n_iter)
        if len(calls) != 2:
            return
        if disturbance == "kill a worker":
            pid = sorted(client.run(os.getpid).values())[0]
            # lands while the next E-step runs on the workers
            threading.Timer(0.02, os.kill, (pid, signal.SIGKILL)).start()
        else:
            client.restart()

    try:
        got = kd.fit(x, "2pl", se=False, callback=disturb)
    except kd.ClusterError as exc:
        assert not recovers
        assert "nothing was returned" in str(exc) and "E-step" in str(exc)
    else:
        assert recovers and len(calls) > 2
        np.testing.assert_array_equal(got.discrimination, undisturbed.discrimination)
        np.testing.assert_array_equal(got.difficulty, undisturbed.difficulty)
        assert got.loglik == undisturbed.loglik and got.n_iter == undisturbed.n_iter
    finally:
        client.wait_for_workers(2, timeout=60)
