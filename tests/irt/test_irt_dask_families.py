"""Fits and scores of any item families on Dask collections against the single-process calls.

A LocalCluster with two worker processes (one thread each) runs every
computation, so whatever the chunks need must travel to other processes.
"""

from __future__ import annotations

import ast
import pathlib

import numpy as np
import pytest

da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")

import korvane_irt as irt  # noqa: E402
from korvane_irt import distributed as kd  # noqa: E402
from korvane_irt._general import category_codes, category_statistics, resolve_families  # noqa: E402


@pytest.fixture(scope="module")
def client():
    cluster = distributed.LocalCluster(
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None, silence_logs=40
    )
    with distributed.Client(cluster) as c:
        yield c
    cluster.close()


def _sigmoid(z):
    return 1.0 / (1.0 + np.exp(-z))


def _draw(P, rng):
    """One category per row of P (persons x categories)."""
    u = rng.random(P.shape[0])[:, None]
    return (u > np.cumsum(P, axis=1)[:, :-1]).sum(axis=1)


@pytest.fixture(scope="module")
def mixed():
    """2,000 persons: four 2PL items (0/1), four graded items (codes 1..4), four GPCM items (0..2); 5% missing."""
    rng = np.random.default_rng(17)
    n = 2000
    theta = rng.normal(size=n)
    cols, model = [], {}
    for j in range(4):
        a, d = rng.uniform(0.8, 2.0), rng.normal()
        cols.append((rng.random(n) < _sigmoid(a * theta + d)).astype(np.int32))
        model[f"tf{j}"] = "2pl"
    for j in range(4):
        a, d = rng.uniform(0.8, 2.0), np.sort(rng.normal(size=3))[::-1] + rng.normal(scale=0.3)
        star = np.column_stack([np.ones(n)] + [_sigmoid(a * theta + dk) for dk in d] + [np.zeros(n)])
        cols.append(1 + _draw(star[:, :-1] - star[:, 1:], rng).astype(np.int32))
        model[f"gr{j}"] = "graded"
    for j in range(4):
        a, b = rng.uniform(0.8, 2.0), np.sort(rng.normal(size=2))
        # category k: the sum of a (theta - b_v) over the steps v <= k
        z = np.column_stack([np.zeros(n)] + [a * ((k + 1) * theta - b[: k + 1].sum()) for k in range(2)])
        P = np.exp(z - z.max(axis=1, keepdims=True))
        cols.append(_draw(P / P.sum(axis=1, keepdims=True), rng).astype(np.int32))
        model[f"pc{j}"] = "gpcm"
    X = np.column_stack(cols)
    X[rng.random(X.shape) < 0.05] = -1
    names = tuple(model)
    return X, names, model


def _assert_same_fit(got, want, atol=1e-8):
    assert got.kind == want.kind and got.item_names == want.item_names
    assert got.bank.families == want.bank.families and got.bank.labels == want.bank.labels
    assert got.n_iter == want.n_iter and got.converged and want.converged
    assert (got.n_persons, got.n_parameters) == (want.n_persons, want.n_parameters)
    assert got.loglik == pytest.approx(want.loglik, rel=1e-12, abs=atol)
    for j, (g, w) in enumerate(zip(got.bank.params, want.bank.params)):
        np.testing.assert_allclose(g, w, rtol=0, atol=atol, err_msg=f"parameters of item {j}")
    for j, (g, w) in enumerate(zip(got.se_params, want.se_params)):
        np.testing.assert_allclose(g, w, rtol=0, atol=atol, err_msg=f"SEs of item {j}")
    np.testing.assert_allclose(got.covariance, want.covariance, rtol=0, atol=atol)
    assert got.parameter_names == want.parameter_names


# Row chunkings of the Environment's 291 persons: even, uneven with one-row
# chunks, and one holding an empty chunk.
ENV_CHUNKS = [(100,), ((100, 90, 1, 100),), ((1, 145, 0, 145),)]


@pytest.mark.parametrize("chunks", ENV_CHUNKS)
def test_graded_fit_of_the_environment_equals_the_single_process_fit(client, chunks):
    env = irt.datasets.load_environment()
    want = irt.fit(env.matrix, "graded", item_names=env.item_names)
    got = irt.fit(da.from_array(env.matrix, chunks=chunks + ((6,),)), "graded", item_names=env.item_names)
    _assert_same_fit(got, want)


@pytest.mark.parametrize(
    "how, equal_slopes, chunks",
    [
        ("dict", False, ((500, 500, 1000),)),
        ("list", True, ((1, 700, 0, 1299),)),  # one slope shared across the three families
    ],
)
def test_mixed_fit_with_missing_answers_equals_the_single_process_fit(client, mixed, how, equal_slopes, chunks):
    X, names, model = mixed
    models = model if how == "dict" else [model[s] for s in names]
    want = irt.fit(X, models, item_names=names, equal_slopes=equal_slopes)
    got = irt.fit(da.from_array(X, chunks=chunks + ((5, 7),)), models, item_names=names, equal_slopes=equal_slopes)
    assert want.kind == "mixed"
    _assert_same_fit(got, want)


def test_fit_of_a_dask_dataframe_with_a_missing_code_names_items_by_column(client):
    pd = pytest.importorskip("pandas")
    dd = pytest.importorskip("dask.dataframe")
    env = irt.datasets.load_environment()
    codes = env.matrix.astype(np.float64)
    rng = np.random.default_rng(2)
    codes[rng.random(codes.shape) < 0.04] = 9.0  # "don't know"
    codes[rng.random(codes.shape) < 0.03] = np.nan
    frame = pd.DataFrame(codes, columns=list(env.item_names))
    want = irt.fit(frame, "gpcm", missing=9)
    got = irt.fit(dd.from_pandas(frame, npartitions=3), "gpcm", missing=9)
    assert got.item_names == env.item_names
    _assert_same_fit(got, want)


@pytest.mark.parametrize(
    "chunks",
    [((500, 500, 1000),), ((1, 1, 0, 998, 1000),), ((2000,),)],
)
def test_start_statistics_reduced_over_chunks_equal_those_of_the_whole_matrix(client, mixed, chunks):
    X, names, model = mixed
    X = X.copy()
    X[3, 1:] = -1  # answered one item only: not in any item-rest sum
    X[4] = -1  # answered nothing
    families = resolve_families(model, names)
    C, labels = category_codes(X, names, families)
    n_cat = tuple(len(lab) for lab in labels)
    want_counts, want_rit = category_statistics(C, n_cat)
    x = da.from_array(X, chunks=chunks + ((12,),))
    seen = kd._compute(kd._tree_reduce(kd._per_chunk(x, kd._observed_codes), kd._union_codes, 2), "codes")
    assert kd._global_labels(seen, names, families) == labels
    lowest = np.array([lab[0] for lab in labels], dtype=np.int32)
    cx = x.map_blocks(kd._category_block, lowest, dtype=np.int32)
    np.testing.assert_array_equal(cx.compute(), C)
    counts, moments = kd._compute(
        kd._tree_reduce(kd._per_chunk(cx, kd._statistics_block, n_cat), kd._merge_statistics, 2), "counts")
    np.testing.assert_array_equal(counts, np.concatenate(want_counts))
    np.testing.assert_allclose(kd._item_rest(moments), want_rit, rtol=1e-12, atol=1e-14)
    assert np.all(want_rit > 0.1)  # every item is scored in the direction of the others


def _with_code(X, row, col, code):
    X = X.copy()
    X[row, col] = code
    return X


def _column(X, col, values):
    X = X.copy()
    X[:, col] = values
    return X


# Each case breaks the mixed data in a way the single-process fit refuses;
# the problems sit in different chunks, so only the union over all chunks
# shows them.
REFUSED = [
    ("2PL item coded 0/2", lambda X: _with_code(X, 1999, 0, 2), "dichotomous model '2pl'"),
    ("empty middle category", lambda X: _column(X, 4, np.where(np.arange(X.shape[0]) < 1000, 1, 3)),
     "nobody gave the code 2"),
    ("nobody answered", lambda X: _column(X, 8, -1), "nobody answered the item pc0"),
    ("one code only", lambda X: _column(X, 9, np.where(np.arange(X.shape[0]) % 2, 2, -1)), "every answer"),
    ("codes far apart", lambda X: _with_code(X, 1500, 8, 5), "nobody gave the codes 3, 4"),
]


@pytest.mark.parametrize("label, breaks, message", REFUSED, ids=[c[0] for c in REFUSED])
def test_refuses_the_data_the_single_process_fit_refuses_with_its_message(client, mixed, label, breaks, message):
    X, names, model = mixed
    bad = breaks(X)
    with pytest.raises(irt.ResponseError, match=message) as in_process:
        irt.fit(bad, model, item_names=names)
    with pytest.raises(irt.ResponseError) as on_dask:
        irt.fit(da.from_array(bad, chunks=(500, 12)), model, item_names=names)
    assert str(on_dask.value) == str(in_process.value)


def test_refuses_models_and_options_before_reading_the_data(client, mixed):
    X, names, model = mixed
    x = da.from_array(X, chunks=(500, 12))
    with pytest.raises(irt.ParameterError, match="3PL"):
        irt.fit(x[:, :4], "3pl")
    with pytest.raises(irt.ParameterError, match="unknown item model 'ggum' for item gr1"):
        irt.fit(x, dict(model, gr1="ggum"), item_names=names)
    with pytest.raises(irt.ParameterError, match="model gives no family for the items pc3"):
        irt.fit(x, {s: m for s, m in model.items() if s != "pc3"}, item_names=names)
    with pytest.raises(irt.ParameterError, match="max_iter"):
        irt.fit(x, model, item_names=names, max_iter=0)
    with pytest.raises(irt.ResponseError) as in_process:  # one person: an item with one code
        irt.fit(X[:1], model, item_names=names)
    with pytest.raises(irt.ResponseError) as on_dask:
        irt.fit(x[:1], model, item_names=names)
    assert str(on_dask.value) == str(in_process.value)


def test_callback_sees_every_estep_and_the_fit_stops_where_the_single_process_fit_does(client):
    env = irt.datasets.load_environment()
    seen = []
    got = kd.fit(da.from_array(env.matrix, chunks=(100, 6)), "pcm", item_names=env.item_names,
                 callback=lambda n, ll: seen.append((n, ll)))
    want = irt.fit(env.matrix, "pcm", item_names=env.item_names)
    assert [n for n, _ in seen] == list(range(1, len(seen) + 1))
    assert len(seen) >= got.n_iter
    assert seen[-1][1] == pytest.approx(want.loglik, rel=1e-12)
    _assert_same_fit(got, want)


# --------------------------------------------------------------------------
# Scores


@pytest.fixture(scope="module")
def mixed_model(mixed):
    X, names, model = mixed
    return irt.fit(X, model, item_names=names, se=False)


SCORE_CHUNKS = [(250,), ((1, 999, 0, 1000),)]
METHODS = [("eap", {}), ("eap", {"n_quadpts": 21, "theta_range": (-3.0, 3.0)}), ("map", {}), ("wle", {}),
           ("ml", {}), ("eapsum", {})]


@pytest.mark.parametrize("method, options", METHODS)
@pytest.mark.parametrize("chunks", SCORE_CHUNKS)
def test_scores_of_a_mixed_model_equal_the_single_call(client, mixed, mixed_model, method, options,
                                                                   chunks):
    X, _, _ = mixed
    X = X.copy()
    X[0, :] = X[0, :].clip(min=0)  # the highest or lowest codes only: ML has no finite estimate
    X[0, 4:8] = 1
    X[1, 1:] = -1  # one answer
    want = mixed_model.score(X, method=method, **options)
    got = mixed_model.score(da.from_array(X, chunks=chunks + ((12,),)), method=method, **options)
    assert got.method == want.method
    theta, se = da.compute(got.theta, got.se)
    if method == "eap":  # one kernel call per chunk, each person on their own
        np.testing.assert_array_equal(theta, want.theta)
        np.testing.assert_array_equal(se, want.se)
    else:  # the model's own search per chunk, whose array sizes follow the chunk
        np.testing.assert_allclose(theta, want.theta, rtol=1e-12, atol=1e-12)
        np.testing.assert_allclose(se, want.se, rtol=1e-12, atol=1e-12)


def test_scoring_refuses_codes_the_model_does_not_know(client, mixed, mixed_model):
    X, _, _ = mixed
    bad = _with_code(X, 1700, 5, 9)
    with pytest.raises(irt.ResponseError, match="item gr1 holds the code 9"):
        mixed_model.score(da.from_array(bad, chunks=(500, 12))).theta.compute()


# --------------------------------------------------------------------------
# Module structure


PACKAGE = pathlib.Path(irt.__file__).parent


def _imports(module):
    """(module-level imports, imports inside functions) of the package's own modules by one module."""
    tree = ast.parse((PACKAGE / f"{module}.py").read_text(encoding="utf-8"))
    top, inner = set(), set()
    for node in ast.walk(tree):
        if isinstance(node, ast.ImportFrom) and node.level == 1:
            names = [node.module] if node.module else [a.name for a in node.names]
            (top if node in tree.body else inner).update(names)
    return top, inner


def test_the_entry_points_and_the_distributed_path_import_no_circle():
    modules = [p.stem for p in PACKAGE.glob("*.py")]
    graph = {m: _imports(m)[0] & set(modules) for m in modules}

    def reaches(start, goal, path=()):
        return any(n == goal or (n not in path and reaches(n, goal, path + (n,))) for n in graph[start])

    # no module reaches itself through module-level imports
    assert [m for m in modules if reaches(m, m)] == []
    top, inner = _imports("distributed")
    assert "fitting" not in top | inner
    assert "distributed" not in _imports("fitting")[0]
    assert "distributed" in _imports("fitting")[1]
