"""korvane_irt._kernels: the kernels over a table of log category
probabilities, checked against independent NumPy computations (gathered
table rows, brute-force posteriors, Louis' sums by explicit per-person and
per-node loops), for the same bits on 1 and 2 threads, and for their
argument errors."""

import numpy as np
import pytest

from helpers import run_with_threads, same_bits

K = pytest.importorskip("korvane_irt._kernels")


# ---- inputs ----


def make_problem(rng, n_persons, categories, n_nodes, missing=0.15, prior_shift=0.3):
    """codes (ragged categories, missing coded -1 and -9), a table of log
    probabilities (each item's rows normalised over its categories), offsets
    and a log prior that is deliberately not normalised."""
    categories = np.asarray(categories)
    offsets = np.concatenate([[0], np.cumsum(categories)]).astype(np.int64)
    table = np.empty((offsets[-1], n_nodes))
    for j, k in enumerate(categories):
        x = rng.normal(scale=1.5, size=(k, n_nodes))
        table[offsets[j]:offsets[j + 1]] = x - np.log(np.exp(x).sum(axis=0))
    codes = np.stack([rng.integers(0, k, n_persons) for k in categories], axis=1).astype(np.int32)
    holes = rng.random(codes.shape) < missing
    codes[holes] = rng.choice(np.array([-1, -9], dtype=np.int32), size=holes.sum())
    nodes = np.linspace(-4, 4, n_nodes)
    log_prior = -nodes**2 / 2
    log_prior = log_prior - np.logaddexp.reduce(log_prior) + prior_shift
    return codes, table, offsets, log_prior, nodes


def make_scores(rng, table, offsets, n_params):
    """Scores of random values and a param_index where items share indices
    and some parameters are not free (their scores are NaN: never to be read)."""
    J = len(offsets) - 1
    scores = rng.normal(size=table.shape + (n_params,))
    param_index = np.full((J, n_params), -1, dtype=np.int64)
    next_free = 0
    for j in range(J):
        for a in range(n_params):
            if (j + a) % 4 == 3:
                continue  # not free
            if j >= 2 and a == 0 and j % 3 == 0:
                param_index[j, a] = param_index[j - 2, 0] if param_index[j - 2, 0] >= 0 else 0  # shared
            else:
                param_index[j, a] = next_free
                next_free += 1
    for j in range(J):
        for a in range(n_params):
            if param_index[j, a] < 0:
                scores[offsets[j]:offsets[j + 1], :, a] = np.nan
    return scores, param_index


# ---- independent NumPy computations ----


def reference_posterior(codes, table, offsets, log_prior):
    """Log marginals and posterior weights by brute force: the gathered table
    rows summed per person; persons with a non-finite marginal get zero weights."""
    n, J = codes.shape
    lp = np.tile(log_prior, (n, 1))
    for i in range(n):
        for j in range(J):
            if codes[i, j] >= 0:
                lp[i] += table[offsets[j] + codes[i, j]]
    with np.errstate(invalid="ignore"):
        loglik = np.logaddexp.reduce(lp, axis=1)
        w = np.exp(lp - loglik[:, None])
    w[~np.isfinite(loglik)] = 0.0
    return loglik, w


def reference_counts(codes, offsets, w, n_rows):
    counts = np.zeros((n_rows, w.shape[1]))
    for i, j in zip(*np.nonzero(codes >= 0)):
        counts[offsets[j] + codes[i, j]] += w[i]
    return counts


def reference_information(codes, offsets, w, scores, param_index):
    """ess, outer and grad by explicit loops over persons and nodes."""
    P = int(param_index.max()) + 1
    ess, outer, grad = np.zeros((P, P)), np.zeros((P, P)), np.zeros(P)
    n, J = codes.shape
    for i in range(n):
        g = np.zeros(P)
        for q in range(w.shape[1]):
            s = np.zeros(P)
            for j in range(J):
                if codes[i, j] < 0:
                    continue
                for a in range(scores.shape[2]):
                    if param_index[j, a] >= 0:
                        s[param_index[j, a]] += scores[offsets[j] + codes[i, j], q, a]
            ess += w[i, q] * np.outer(s, s)
            g += w[i, q] * s
        outer += np.outer(g, g)
        grad += g
    return ess, outer, grad


# ---- cases ----


def case_ragged(rng):
    return make_problem(rng, 60, [2, 3, 5, 2, 3, 5, 2], 9)


def case_fortran_and_sliced(rng):
    codes, table, offsets, log_prior, nodes = make_problem(rng, 45, [3, 2, 5, 5], 13)
    big = np.zeros((table.shape[0] * 2, table.shape[1] * 3))
    big[::2, ::3] = table
    return np.asfortranarray(codes), big[::2, ::3], offsets, log_prior, nodes


def case_all_missing_persons(rng):
    codes, table, offsets, log_prior, nodes = make_problem(rng, 30, [2, 5, 3], 7)
    codes[[0, 11, 29]] = -1
    return codes, table, offsets, log_prior, nodes


def case_minus_inf_entries(rng):
    # Row 1 (item 0, category 1) is log 0 at nodes 2..4; item 1's category 0
    # is log 0 everywhere, so persons answering 0 to item 1 have a -inf
    # marginal.
    codes, table, offsets, log_prior, nodes = make_problem(rng, 40, [2, 3, 5], 8, missing=0.05)
    table[1, 2:5] = -np.inf
    table[offsets[1]] = -np.inf
    codes[[3, 17], 1] = 0
    return codes, table, offsets, log_prior, nodes


def case_one_node(rng):
    return make_problem(rng, 20, [2, 3], 1)


def case_no_items(rng):
    _, _, _, log_prior, nodes = make_problem(rng, 1, [2], 5)
    return np.zeros((6, 0), np.int32), np.zeros((0, 5)), np.zeros(1, np.int64), log_prior, nodes


CASES = {
    "ragged categories 2, 3, 5 with -1 and -9 missing": case_ragged,
    "Fortran-ordered codes, sliced table": case_fortran_and_sliced,
    "persons with no answers": case_all_missing_persons,
    "-inf table entries": case_minus_inf_entries,
    "one node": case_one_node,
    "no items": case_no_items,
}


@pytest.fixture(params=list(CASES), ids=list(CASES))
def problem(request, rng):
    return CASES[request.param](rng)


def test_estep_posterior_and_summary_match_brute_force(problem):
    codes, table, offsets, log_prior, nodes = problem
    loglik, w = reference_posterior(codes, table, offsets, log_prior)
    finite = np.isfinite(loglik)

    got_ll, counts = K.table_estep(codes, table, offsets, log_prior)
    np.testing.assert_allclose(got_ll, loglik, rtol=1e-13, atol=1e-12)
    np.testing.assert_allclose(counts, reference_counts(codes, offsets, w, table.shape[0]), rtol=1e-12, atol=1e-12)

    got_ll2, post = K.table_posterior(codes, table, offsets, log_prior)
    assert same_bits(got_ll2, got_ll)
    np.testing.assert_allclose(post, w, rtol=1e-12, atol=1e-14)
    np.testing.assert_allclose(post[finite].sum(axis=1), 1.0, rtol=1e-13)

    got_ll3, mean, sd = K.table_summary(codes=codes, table=table, offsets=offsets, log_prior=log_prior, nodes=nodes)
    assert same_bits(got_ll3, got_ll)
    ref_mean = w @ nodes
    ref_sd = np.sqrt((w * (nodes - ref_mean[:, None]) ** 2).sum(axis=1))
    np.testing.assert_allclose(mean[finite], ref_mean[finite], rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(sd[finite], ref_sd[finite], rtol=1e-11, atol=1e-12)
    assert np.isnan(mean[~finite]).all() and np.isnan(sd[~finite]).all()


def test_information_matches_per_person_per_node_loops(problem, rng):
    codes, table, offsets, log_prior, _ = problem
    if len(offsets) == 1:
        pytest.skip("no items, no parameters")
    scores, param_index = make_scores(rng, table, offsets, 3)
    _, w = reference_posterior(codes, table, offsets, log_prior)
    ref_ess, ref_outer, ref_grad = reference_information(codes, offsets, w, scores, param_index)

    ess, outer, grad = K.table_information(codes, table, offsets, log_prior, scores, param_index)
    scale = np.abs(ref_ess).max()
    np.testing.assert_allclose(ess, ref_ess, rtol=1e-11, atol=1e-12 * scale)
    np.testing.assert_allclose(outer, ref_outer, rtol=1e-11, atol=1e-12 * scale)
    np.testing.assert_allclose(grad, ref_grad, rtol=1e-11, atol=1e-12 * np.abs(ref_grad).max())
    assert same_bits(ess, ess.T) and same_bits(outer, outer.T)


def test_persons_without_information_change_nothing(rng):
    """A person with no answers has the prior's marginal and posterior; a
    person with a -inf marginal has zero weights; neither changes the counts
    or the information sums."""
    codes, table, offsets, log_prior, nodes = make_problem(rng, 25, [2, 3, 5, 3], 6)
    table[offsets[2] + 4] = -np.inf  # category 4 of item 2 is impossible everywhere
    scores, param_index = make_scores(rng, table, offsets, 2)
    extra = np.array([[-1, -9, -1, -1], [1, 2, 4, 0]], dtype=np.int32)
    both = np.concatenate([codes, extra])

    ll, post = K.table_posterior(both, table, offsets, log_prior)
    assert ll[-2] == pytest.approx(np.logaddexp.reduce(log_prior), abs=1e-14)
    np.testing.assert_allclose(post[-2], np.exp(log_prior - np.logaddexp.reduce(log_prior)), rtol=1e-14)
    assert ll[-1] == -np.inf and (post[-1] == 0).all()

    _, counts = K.table_estep(both, table, offsets, log_prior)
    _, counts_without = K.table_estep(codes, table, offsets, log_prior)
    assert same_bits(counts, counts_without)
    for with_extra, without in zip(K.table_information(both, table, offsets, log_prior, scores, param_index),
                                   K.table_information(codes, table, offsets, log_prior, scores, param_index)):
        np.testing.assert_allclose(with_extra, without, rtol=1e-13, atol=1e-12)


_THREADS_SCRIPT = """
import hashlib
import numpy as np
import korvane_irt._kernels as K

rng = np.random.default_rng(5)
# More persons than one block (and a partial last one), ragged items.
categories = np.array([2, 3, 5, 2, 2, 3, 5, 2, 4, 2, 3])
offsets = np.concatenate([[0], np.cumsum(categories)]).astype(np.int64)
Q = 21
table = rng.normal(size=(offsets[-1], Q))
codes = np.stack([rng.integers(0, k, 1300) for k in categories], axis=1).astype(np.int32)
codes[rng.random(codes.shape) < 0.1] = -1
log_prior = rng.normal(size=Q)
nodes = np.linspace(-3, 3, Q)
scores = rng.normal(size=table.shape + (2,))
param_index = np.arange(2 * len(categories), dtype=np.int64).reshape(-1, 2) % 17
digest = hashlib.sha256()
for result in (K.table_estep(codes, table, offsets, log_prior), K.table_posterior(codes, table, offsets, log_prior),
               K.table_summary(codes, table, offsets, log_prior, nodes),
               K.table_information(codes, table, offsets, log_prior, scores, param_index)):
    for array in result:
        digest.update(array.tobytes())
print(digest.hexdigest())
"""


def test_same_bits_on_one_and_two_threads():
    assert run_with_threads(_THREADS_SCRIPT, 1) == run_with_threads(_THREADS_SCRIPT, 2)


_FORK_SCRIPT = """
import os, warnings
import numpy as np
import korvane
import korvane_irt._kernels as K

warnings.simplefilter("ignore")  # Python 3.12 warns about fork in a process with threads
rng = np.random.default_rng(0)
codes = rng.integers(0, 2, (3000, 20)).astype(np.int32)
offsets = np.arange(0, 41, 2, dtype=np.int64)
table = np.log(rng.uniform(0.1, 0.9, (40, 21)))
nodes = np.linspace(-4, 4, 21)
weights = np.exp(-nodes**2 / 2) / np.exp(-nodes**2 / 2).sum()
ones = np.ones(20)
counts = K.table_estep(codes, table, offsets, np.log(weights))[1]
marginal = korvane.e_step_complete(codes, nodes, weights, ones, 0 * ones, 0.0, 1.0)[1]
pid = os.fork()
if pid == 0:
    same = (np.array_equal(K.table_estep(codes, table, offsets, np.log(weights))[1], counts)
            and np.array_equal(korvane.e_step_complete(codes, nodes, weights, ones, 0 * ones, 0.0, 1.0)[1], marginal))
    os._exit(0 if same else 3)
print(os.waitpid(pid, 0)[1], np.array_equal(K.table_estep(codes, table, offsets, np.log(weights))[1], counts))
"""


def test_both_pools_survive_fork():
    # The module and korvane each have a worker pool in one process; both
    # are shut down before fork() and work again in the child and the parent.
    assert run_with_threads(_FORK_SCRIPT, 2).split() == [b"0", b"True"]


# ---- errors ----


def _base(rng):
    codes, table, offsets, log_prior, nodes = make_problem(rng, 12, [2, 3, 5, 2, 3], 7, missing=0.0)
    scores, param_index = make_scores(rng, table, offsets, 2)
    return dict(codes=codes, table=table, offsets=offsets, log_prior=log_prior, nodes=nodes, scores=scores,
                param_index=param_index)


def _bad_codes(d):
    d["codes"][9, 0] = 2
    d["codes"][4, 2] = 5  # the first in row-major order is reported
    d["codes"][4, 4] = 7


ERRORS = [
    ("codes int64", lambda d: d.update(codes=d["codes"].astype(np.int64)), TypeError,
     ["'codes'", "int32", "int64"]),
    ("codes 1-D", lambda d: d.update(codes=d["codes"][0]), TypeError, ["'codes'", "2-dimensional"]),
    ("table float32", lambda d: d.update(table=d["table"].astype(np.float32)), TypeError, ["'table'", "float64"]),
    ("offsets int32", lambda d: d.update(offsets=d["offsets"].astype(np.int32)), TypeError, ["'offsets'", "int64"]),
    ("log_prior a list", lambda d: d.update(log_prior=list(d["log_prior"])), TypeError, ["'log_prior'", "ndarray"]),
    ("code above its category count", _bad_codes, ValueError,
     ["codes[4, 2] is 5", "item 2 has 5 categories"]),
    ("offsets of the wrong length", lambda d: d.update(offsets=d["offsets"][:-1]), ValueError,
     ["offsets has 5 entries", "codes has 5 columns", "needs 6"]),
    ("offsets not starting at 0", lambda d: d["offsets"].__iadd__(1), ValueError, ["offsets[0] is 1"]),
    ("offsets not increasing", lambda d: d["offsets"].__setitem__(2, d["offsets"][1]), ValueError,
     ["strictly increasing", "offsets[1] is 2", "offsets[2] is 2"]),
    ("offsets ending before the table", lambda d: d.update(table=np.vstack([d["table"], d["table"][:1]])),
     ValueError, ["offsets[5] is 15", "table has 16 rows"]),
    ("log_prior of the wrong length", lambda d: d.update(log_prior=d["log_prior"][:-1]), ValueError,
     ["log_prior has 6 entries", "table has 7 columns"]),
    ("no nodes", lambda d: d.update(table=d["table"][:, :0], log_prior=d["log_prior"][:0]), ValueError,
     ["at least one node"]),
]

INFORMATION_ERRORS = [
    ("scores of the wrong node count", lambda d: d.update(scores=d["scores"][:, :-1]), ValueError,
     ["scores has shape (15, 6, 2)", "table has shape (15, 7)"]),
    ("param_index of the wrong width", lambda d: d.update(param_index=d["param_index"][:, :1]), ValueError,
     ["param_index has shape (5, 1)", "must be (5, 2)"]),
    ("param_index below -1", lambda d: d["param_index"].__setitem__((3, 1), -2), ValueError,
     ["param_index[3, 1] is -2"]),
    ("scores 2-D", lambda d: d.update(scores=d["scores"][:, :, 0]), TypeError, ["'scores'", "3-dimensional"]),
]


def _call(name, d):
    common = (d["codes"], d["table"], d["offsets"], d["log_prior"])
    if name == "table_summary":
        return K.table_summary(*common, d["nodes"])
    if name == "table_information":
        return K.table_information(*common, d["scores"], d["param_index"])
    return getattr(K, name)(*common)


@pytest.mark.parametrize("name", ["table_estep", "table_posterior", "table_summary", "table_information"])
@pytest.mark.parametrize("label, change, error, fragments", ERRORS, ids=[e[0] for e in ERRORS])
def test_argument_errors_name_the_argument_and_sizes(rng, name, label, change, error, fragments):
    d = _base(rng)
    change(d)
    with pytest.raises(error) as info:
        _call(name, d)
    for fragment in fragments:
        assert fragment in str(info.value), (fragment, str(info.value))


@pytest.mark.parametrize("label, change, error, fragments", INFORMATION_ERRORS, ids=[e[0] for e in INFORMATION_ERRORS])
def test_information_argument_errors(rng, label, change, error, fragments):
    d = _base(rng)
    change(d)
    with pytest.raises(error) as info:
        _call("table_information", d)
    for fragment in fragments:
        assert fragment in str(info.value), (fragment, str(info.value))


def test_summary_nodes_must_match_the_table(rng):
    d = _base(rng)
    with pytest.raises(ValueError, match="nodes has 6 entries but table has 7 columns"):
        K.table_summary(d["codes"], d["table"], d["offsets"], d["log_prior"], d["nodes"][:-1])


@pytest.mark.impossible_size
def test_impossible_posterior_size_is_a_memory_error():
    # 2**40 persons with no items and 2**40 nodes: no memory behind any input
    # (zero-size and zero-stride arrays), a posterior of 2**80 values.
    codes = np.broadcast_to(np.zeros((1, 0), np.int32), (2**40, 0))
    log_prior = np.broadcast_to(np.zeros(1), (2**40,))
    with pytest.raises(MemoryError):
        K.table_posterior(codes, np.zeros((0, 2**40)), np.zeros(1, np.int64), log_prior)


def test_korvane_module_keeps_its_57_functions():
    import korvane

    assert len(korvane.__all__) == 57
    assert not any(name.startswith("table_") for name in korvane.__all__)
    assert K.__all__ == ["table_estep", "table_posterior", "table_summary", "table_information", "cat_item_tables",
                         "cat_run"]
