"""Model fit (M2/C2, RMSEA, SRMSR, CFI/TLI, G2), S-X2 item fit, person fit, model comparison and reliability.

Every statistic is checked against an independent computation written here:
the limited-information statistics from all enumerated response patterns
(margins as a reduction matrix times the pattern probabilities, the
Jacobian by finite differences of the pattern probabilities), the S-X2
proportions by brute-force sums over the patterns, lz and the reliability
from textbook formulas.  Data simulated from a fitted model hold the
nominal false-alarm rates.
"""

import itertools
import math

import numpy as np
import pytest

import korvane_irt as irt
from korvane_irt import _distributions as dist
from korvane_irt._quadrature import normal_grid
from korvane_irt._sx2 import _expected_proportions
from textbook import sig, slope_intercept_probabilities

NODES, WEIGHTS = normal_grid(61)


def chi2_tail(x, df):
    """P(chi-square(df) > x) for integer df by the closed forms (Abramowitz and Stegun 26.4.4, 26.4.5)."""
    if df % 2 == 0:
        return math.exp(-x / 2) * sum((x / 2) ** i / math.factorial(i) for i in range(df // 2))
    term, total = math.sqrt(x), 0.0
    for i in range(1, (df - 1) // 2 + 1):
        total += term
        term *= x / (2 * i + 1)
    return math.erfc(math.sqrt(x / 2)) + math.sqrt(2 / math.pi) * math.exp(-x / 2) * total


# --- category probabilities from the textbook formulas (slope-intercept form) ---
item_probs = slope_intercept_probabilities


def pattern_probabilities(families, params, ncat):
    """Every response pattern (rows) and its marginal probability under N(0, 1) on the 61-node grid."""
    patterns = np.array(list(itertools.product(*[range(k) for k in ncat])))
    like = np.ones((patterns.shape[0], NODES.size))
    for j, (f, p) in enumerate(zip(families, params)):
        like *= item_probs(f, np.asarray(p, float), NODES)[patterns[:, j]]
    return patterns, like @ WEIGHTS


def reduction(patterns, ncat):
    """Margins as rows of L: I(x_j = k) for k >= 1, then x_j x_l for j < l."""
    rows = []
    for j, k in enumerate(ncat):
        for c in range(1, k):
            rows.append((patterns[:, j] == c).astype(float))
    for j, l in itertools.combinations(range(len(ncat)), 2):
        rows.append((patterns[:, j] * patterns[:, l]).astype(float))
    return np.array(rows)


def brute_statistic(X, families, params, ncat, free_columns=None):
    """N e' (Xi^-1 - Xi^-1 D (D' Xi^-1 D)^-1 D' Xi^-1) e from the enumerated patterns (complete data)."""
    patterns, pi = pattern_probabilities(families, params, ncat)
    L = reduction(patterns, ncat)
    flat = [(j, i) for j, p in enumerate(params) for i in range(len(p))]
    cols = []
    h = 1e-5
    for j, i in flat:
        up = [np.array(p, float) for p in params]
        dn = [np.array(p, float) for p in params]
        up[j][i] += h
        dn[j][i] -= h
        cols.append((pattern_probabilities(families, up, ncat)[1] - pattern_probabilities(families, dn, ncat)[1]) / (2 * h))
    dpi = np.array(cols).T
    if free_columns is not None:
        dpi = dpi @ free_columns
    xi = L @ (np.diag(pi) - np.outer(pi, pi)) @ L.T
    delta = L @ dpi
    index = np.ravel_multi_index(X.T, ncat)
    obs = np.bincount(index, minlength=pi.size) / X.shape[0]
    e = L @ obs - L @ pi
    inv = np.linalg.inv(xi)
    C = inv - inv @ delta @ np.linalg.inv(delta.T @ inv @ delta) @ delta.T @ inv
    return X.shape[0] * e @ C @ e, L.shape[0] - delta.shape[1], (patterns, pi, obs, L)


def model_of(families, params, ncat):
    return irt.IRTModel.from_parameters(model=list(families), parameters=[np.asarray(p, float) for p in params],
                                        categories=[list(range(k)) for k in ncat])


CASES = {
    "2pl": (("2pl",) * 4, [[1.2, 0.3], [0.8, -0.5], [1.5, 0.0], [1.0, 0.9]], (2, 2, 2, 2)),
    "graded": (("graded",) * 4, [[1.3, 1.0, -0.6], [0.9, 0.4, -1.2], [1.6, 1.5, 0.2], [1.1, 0.3, -0.3]],
               (3, 3, 3, 3)),
    "mixed": (("2pl", "gpcm", "graded", "2pl"), [[1.1, 0.2], [0.9, 0.5, 0.1, -0.8], [1.4, 0.8, -0.7], [0.7, -0.4]],
              (2, 4, 3, 2)),
}


@pytest.fixture(scope="module", params=sorted(CASES))
def case(request):
    families, params, ncat = CASES[request.param]
    model = model_of(families, params, ncat)
    X = model.bank.simulate(np.random.default_rng(5).normal(size=800), seed=11)
    return request.param, families, params, ncat, model, X


def test_m2_and_c2_equal_the_quadratic_form_over_all_patterns(case):
    name, families, params, ncat, model, X = case
    result = irt.model_fit(model, X)
    expected, df, (patterns, pi, obs, L) = brute_statistic(X, families, params, ncat)
    assert result.name == ("M2" if name == "2pl" else "C2")
    assert result.statistic == pytest.approx(expected, rel=1e-5)
    assert result.df == df
    assert result.p_value == pytest.approx(chi2_tail(expected, df), rel=1e-8)
    n = X.shape[0]
    assert result.rmsea == pytest.approx(math.sqrt(max(expected - df, 0) / (n * df)), rel=1e-5, abs=1e-12)
    # SRMSR from the model's moments over the patterns and the sample correlations
    mean = patterns.T @ pi
    cov = (patterns * pi[:, None]).T @ patterns - np.outer(mean, mean)
    r_model = cov / np.sqrt(np.outer(np.diag(cov), np.diag(cov)))
    r_obs = np.corrcoef(X.T)
    iu = np.triu_indices(len(ncat), 1)
    assert result.srmsr == pytest.approx(np.sqrt(np.mean((r_obs - r_model)[iu] ** 2)), rel=1e-6)
    # G2 over the full table
    counts = obs * n
    seen = counts > 0
    g2 = 2 * np.sum(counts[seen] * np.log(counts[seen] / (n * pi[seen])))
    assert result.g2 == pytest.approx(g2, rel=1e-8)
    assert result.g2_df == pi.size - 1 - sum(len(p) for p in params)


def independence_statistic(X, ncat):
    """T0 and df0 of the model with every slope 0 and the categories' proportions free, from all patterns.

    A category nobody chose has a margin without variance: the pseudo-inverse leaves it out."""
    n = X.shape[0]
    patterns = np.array(list(itertools.product(*[range(k) for k in ncat])))
    L = reduction(patterns, ncat)
    props = [np.bincount(X[:, j], minlength=k) / n for j, k in enumerate(ncat)]

    def probs(free):
        out = np.ones(patterns.shape[0])
        pos = 0
        for j, k in enumerate(ncat):
            p = np.concatenate([[1 - free[pos:pos + k - 1].sum()], free[pos:pos + k - 1]])
            out = out * p[patterns[:, j]]
            pos += k - 1
        return out

    free = np.concatenate([p[1:] for p in props])
    pi = probs(free)
    dpi = np.array([(probs(free + h) - probs(free - h)) / 2e-6 for h in np.eye(free.size) * 1e-6]).T
    xi = L @ (np.diag(pi) - np.outer(pi, pi)) @ L.T
    delta = L @ dpi
    obs = np.bincount(np.ravel_multi_index(X.T, ncat), minlength=pi.size) / n
    e = L @ (obs - pi)
    inv = np.linalg.pinv(xi, hermitian=True)
    t0 = n * e @ (inv - inv @ delta @ np.linalg.pinv(delta.T @ inv @ delta) @ delta.T @ inv) @ e
    return t0, L.shape[0] - free.size


def test_independence_model_gives_cfi_and_tli(case):
    """T0 is the statistic of the model with every slope 0 and the categories' proportions estimated."""
    name, families, params, ncat, model, X = case
    result = irt.model_fit(model, X)
    t0, df0 = independence_statistic(X, ncat)
    assert result.null_statistic == pytest.approx(t0, rel=1e-6)
    assert result.null_df == df0
    t, df = result.statistic, result.df
    cfi = 1 - max(t - df, 0) / max(t0 - df0, t - df, 0)
    tli = (t0 / df0 - t / df) / (t0 / df0 - 1)
    assert result.cfi == pytest.approx(cfi, rel=1e-9) and result.tli == pytest.approx(tli, rel=1e-9)
    assert not any("singular" in n for n in result.notes)


def test_a_category_nobody_chose_leaves_its_margin_out_of_the_independence_model():
    families, params, ncat = CASES["graded"]
    model = model_of(families, params, ncat)
    X = model.bank.simulate(np.random.default_rng(5).normal(size=800), seed=11).astype(int)
    X[X[:, 2] == 2, 2] = 1  # nobody chose the top category of item 3
    result = irt.model_fit(model, X)
    t0, df0 = independence_statistic(X, ncat)
    assert result.null_statistic == pytest.approx(t0, rel=1e-6) and result.null_df == df0
    assert any("chosen by nobody" in n for n in result.notes)
    expected, df, _ = brute_statistic(X, families, params, ncat)
    assert result.statistic == pytest.approx(expected, rel=1e-5)  # the model itself gives it a probability


def test_lsat6_anchors_and_the_1pl_shared_slope():
    data = irt.datasets.load_lsat6()
    m2pl = irt.fit(data, "2pl")
    assert m2pl.loglik == pytest.approx(-2466.653, abs=1e-3)
    fit2 = irt.model_fit(m2pl, data)
    X = np.asarray(data.matrix)
    params = [[a, -a * b] for a, b in zip(m2pl.discrimination, m2pl.difficulty)]
    stat, df, _ = brute_statistic(X, ("2pl",) * 5, params, (2,) * 5)
    assert fit2.statistic == pytest.approx(stat, rel=1e-5) and fit2.df == df == 5
    assert fit2.statistic == pytest.approx(4.74, abs=0.01)  # the published M2 of the LSAT6 2PL
    m1pl = irt.fit(data, "1pl")
    fit1 = irt.model_fit(m1pl, data)
    params1 = [[a, -a * b] for a, b in zip(m1pl.discrimination, m1pl.difficulty)]
    # free parameters: the common slope (sum of the slope columns) and one intercept per item
    T = np.zeros((10, 6))
    T[0::2, 0] = 1
    T[1::2, 1:] = np.eye(5)
    stat1, df1, _ = brute_statistic(X, ("2pl",) * 5, params1, (2,) * 5, free_columns=T)
    assert fit1.statistic == pytest.approx(stat1, rel=1e-5) and fit1.df == df1 == 9
    text = repr(fit2)
    assert "M2 = 4.738" in text and "RMSEA" in text and "G2" in text
    table = fit2.table
    assert table.loc["M2", "value"] == pytest.approx(fit2.statistic) and table.loc["M2", "df"] == 5


def _pairwise_statistic(X, families, params, ncat):
    """The statistic with missing answers, written out margin by margin (pairwise-available margins)."""
    patterns, pi = pattern_probabilities(families, params, ncat)
    L = reduction(patterns, ncat)
    items = [(j,) for j, k in enumerate(ncat) for _ in range(1, k)] + list(itertools.combinations(range(len(ncat)), 2))
    funcs = [(lambda x, j=j, c=c: (x[:, j] == c).astype(float)) for j, k in enumerate(ncat) for c in range(1, k)]
    funcs += [(lambda x, j=j, l=l: (x[:, j] * x[:, l]).astype(float)) for j, l in itertools.combinations(range(len(ncat)), 2)]
    answered = X >= 0
    s = len(items)
    obs = np.empty(s)
    n = np.empty(s)
    for a in range(s):
        rows = answered[:, list(items[a])].all(axis=1)
        n[a] = rows.sum()
        obs[a] = funcs[a](X[rows]).mean()
    joint = np.empty((s, s))
    for a in range(s):
        for b in range(s):
            joint[a, b] = answered[:, sorted(set(items[a]) | set(items[b]))].all(axis=1).sum()
    xi = L @ (np.diag(pi) - np.outer(pi, pi)) @ L.T
    sigma = xi * joint / np.outer(n, n)
    h = 1e-5
    cols = []
    for j, p in enumerate(params):
        for i in range(len(p)):
            up = [np.array(q, float) for q in params]
            dn = [np.array(q, float) for q in params]
            up[j][i] += h
            dn[j][i] -= h
            cols.append((pattern_probabilities(families, up, ncat)[1] - pattern_probabilities(families, dn, ncat)[1]) / (2 * h))
    delta = L @ np.array(cols).T
    e = obs - L @ pi
    inv = np.linalg.inv(sigma)
    return e @ (inv - inv @ delta @ np.linalg.inv(delta.T @ inv @ delta) @ delta.T @ inv) @ e


def test_missing_answers_use_pairwise_available_margins(case):
    name, families, params, ncat, model, X = case
    holes = X.astype(float)
    rng = np.random.default_rng(3)
    holes[rng.random(X.shape) < 0.15] = np.nan
    result = irt.model_fit(model, holes)
    codes = np.where(np.isnan(holes), -1, holes).astype(int)
    assert result.statistic == pytest.approx(_pairwise_statistic(codes, families, params, ncat), rel=1e-5)
    assert np.isnan(result.g2) and any("missing" in n for n in result.notes)


def test_dataframe_and_list_inputs_give_the_same_fit(case):
    pd = pytest.importorskip("pandas")
    name, families, params, ncat, model, X = case
    base = irt.model_fit(model, X)
    frame = pd.DataFrame(X, columns=model.item_names)
    assert irt.model_fit(model, frame).statistic == base.statistic
    assert irt.model_fit(model, X.tolist()).statistic == base.statistic
    with pytest.raises(irt.ResponseError, match="columns"):
        irt.model_fit(model, frame[list(reversed(model.item_names))])


def test_a_model_with_as_many_parameters_as_margins_gets_zero_and_the_reason():
    """The 3PL on LSAT6: 15 parameters for 15 margins.  The quadratic form is 0 up to rounding (it came out
    at -9e-7): a statistic is never negative, and df 0 gives NaN p, RMSEA, CFI and TLI with a note."""
    data = irt.datasets.load_lsat6()
    fit = irt.model_fit(irt.fit(data, "3pl"), data)
    assert fit.df == 0 and fit.n_margins == fit.n_parameters == 15
    assert 0.0 <= fit.statistic < 1e-4
    assert all(np.isnan(v) for v in (fit.p_value, fit.rmsea, fit.cfi, fit.tli, *fit.rmsea_ci))
    assert any("0 degrees of freedom" in n and "cannot test" in n for n in fit.notes)
    assert "M2 = 0.000, df = 0, p = nan" in repr(fit) and "note: M2 has 0 degrees of freedom" in repr(fit)
    assert fit.g2 >= 0 and fit.g2_df == 16


@pytest.mark.parametrize("value, scale, expected, noted", [
    (-9e-7, 1000.0, 0.0, False),  # rounding of a zero quadratic form
    (-0.5, 1000.0, 0.0, True),  # not rounding: reported as 0 with the reason
    (3.25, 1000.0, 3.25, False),
    (float("nan"), 1.0, None, False),
])
def test_statistics_are_never_negative(value, scale, expected, noted):
    from korvane_irt.fitstats import _non_negative

    notes = []
    out = _non_negative(value, scale, "M2", notes)
    assert (np.isnan(out) if expected is None else out == expected)
    assert bool(notes) == noted
    if noted:
        assert "below 0 beyond rounding" in notes[0] and "-0.5" in notes[0]


# --- size, blocks and Ctrl-C ---------------------------------------------------------


@pytest.mark.parametrize("families, n_items, n_cat, margins, refused", [
    ("2pl", 300, 2, "45,150", True),  # the 300-item test that asked for a 15 GiB matrix
    ("2pl", 200, 2, "20,100", True),
    ("2pl", 199, 2, "19,900", False),  # the largest 0/1 test
    ("graded", 170, 5, "15,045", False),
    ("graded", 200, 3, "20,300", True),
])
def test_the_number_of_margins_is_checked_before_anything_is_allocated(monkeypatch, families, n_items, n_cat,
                                                                       margins, refused):
    from korvane_irt import fitstats

    class Sized(Exception):
        pass

    def stop(nbytes, what, advice):  # the memory question comes before any s x s allocation
        raise Sized(nbytes, what)

    monkeypatch.setattr(fitstats, "check_memory", stop)
    J, K = n_items, n_cat
    if families == "2pl":
        model = irt.IRTModel.from_parameters(np.ones(J), np.zeros(J))
    else:
        model = model_of(("graded",) * J, [[1.0] + list(np.linspace(1, -1, K - 1))] * J, (K,) * J)
    X = np.zeros((3, J), dtype=int)
    if refused:
        with pytest.raises(irt.ParameterError, match=f"{margins} margins, more than the 20,000 model_fit handles"):
            irt.model_fit(model, X)
    else:
        with pytest.raises(Sized) as info:
            irt.model_fit(model, X)
        s = int(margins.replace(",", ""))
        assert info.value.args[0] >= 8.0 * s * s and f"({margins} margins)" in info.value.args[1]


def test_a_fit_larger_than_the_spare_memory_is_refused(monkeypatch):
    from korvane_irt import _checks

    monkeypatch.setattr(_checks, "available_memory", lambda: 200 << 20)
    model = irt.IRTModel.from_parameters(np.ones(100), np.linspace(-1, 1, 100))  # 5,050 margins: 204 MB
    X = model.simulate(np.zeros(20), seed=1)
    with pytest.raises(irt.ParameterError, match="M2 of 100 items .5,050 margins. would need about .* of memory"):
        irt.model_fit(model, X)


def test_the_statistic_does_not_depend_on_the_blocks(case, monkeypatch):
    """Blocks of 3 rows and small groups of persons (ragged ends) give the statistic of the textbook formula."""
    from korvane_irt import _limited, fitstats

    name, families, params, ncat, model, X = case
    holes = X.astype(float)
    holes[np.random.default_rng(4).random(X.shape) < 0.1] = np.nan
    whole = irt.model_fit(model, holes)
    s = whole.n_margins
    monkeypatch.setattr(_limited, "BLOCK", 3)
    monkeypatch.setattr(fitstats, "BLOCK", 3)
    monkeypatch.setattr(_limited, "PERSON_BYTES", 4 * s * 13)
    blocked = irt.model_fit(model, holes)
    assert blocked.statistic == pytest.approx(whole.statistic, rel=1e-10)
    assert blocked.null_statistic == pytest.approx(whole.null_statistic, rel=1e-10)
    assert blocked.srmsr == whole.srmsr  # sums of integers over groups of persons: exact
    codes = np.where(np.isnan(holes), -1, holes).astype(int)
    assert blocked.statistic == pytest.approx(_pairwise_statistic(codes, families, params, ncat), rel=1e-5)


@pytest.mark.parametrize("zero_at, rank", [(None, 20), (0, 20), (10, 20), (19, 20), (None, 17)])
def test_quadratic_form_in_blocks_against_the_inverse(monkeypatch, zero_at, rank):
    """S^-1 - S^-1 D (D' S^-1 D)^-1 D' S^-1 by explicit inverses.  A margin without variance (a zero row)
    is left out, as the pseudo-inverse does; a matrix of lower rank, met after some blocks were factored,
    falls back to the pseudo-inverse of the matrix as given."""
    from korvane_irt import _limited

    monkeypatch.setattr(_limited, "BLOCK", 4)
    rng = np.random.default_rng(8)
    A = rng.normal(size=(20, 26 if rank == 20 else rank))
    S = A @ A.T
    singular = zero_at is not None or rank < 20
    if zero_at is not None:
        S[zero_at, :] = S[:, zero_at] = 0.0
    D, e = rng.normal(size=(20, 3)), rng.normal(size=20)
    inv = np.linalg.pinv(S, hermitian=True) if singular else np.linalg.inv(S)
    expected = e @ (inv - inv @ D @ np.linalg.inv(D.T @ inv @ D) @ D.T @ inv) @ e
    q, pseudo = _limited.quadratic_statistic(e, S.copy(), D)
    assert q == pytest.approx(expected, rel=1e-8)
    assert pseudo == singular


CTRL_C_CHILD = """
import os, signal, sys
import numpy as np
import korvane_irt as irt
from korvane_irt import _limited

signal.signal(signal.SIGINT, signal.default_int_handler)
signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})
at = int(sys.argv[1])
rng = np.random.default_rng(3)
model = irt.IRTModel.from_parameters(rng.uniform(0.8, 2.0, 40), rng.normal(size=40))
X = model.simulate(rng.normal(size=300), seed=4)
X = np.where(rng.random(X.shape) < 0.05, np.nan, X)  # the joint counts are made in blocks too
_limited.BLOCK = 16
blocks = [0]
original = _limited.blocks

def counted(n, start=0):
    for block in original(n, start):
        blocks[0] += 1
        if blocks[0] == at:
            os.kill(os.getpid(), signal.SIGINT)  # Ctrl-C while the work goes on
        yield block

_limited.blocks = counted
try:
    irt.model_fit(model, X)
    print("finished", blocks[0])
except KeyboardInterrupt:
    print("interrupted", blocks[0])
"""


@pytest.mark.parametrize("at", [3, 100, 1000, 2930])  # joint counts, covariance, factor, solve
def test_ctrl_c_stops_model_fit_between_two_blocks(at):
    """SIGINT during the blocked work ends model_fit with KeyboardInterrupt at the next block, wherever it
    falls (building the covariance, counting joint answers, factoring, solving), and nothing swallows it."""
    import subprocess
    import sys

    out = subprocess.run([sys.executable, "-c", CTRL_C_CHILD, str(at)], capture_output=True, text=True,
                         timeout=300)
    assert out.returncode == 0, out.stderr
    word, count = out.stdout.split()
    # "finished" means the work came in fewer blocks than `at` or the signal was not seen before the end
    assert word == "interrupted", out.stdout
    assert at <= int(count) <= at + 1


# --- S-X2 -------------------------------------------------------------------


def brute_sx2_proportions(families, params, ncat):
    """P(x_j = k | S = s) by summing the probabilities of all patterns with summed score s."""
    patterns, pi = pattern_probabilities(families, params, ncat)
    S = patterns.sum(axis=1)
    smax = sum(k - 1 for k in ncat)
    out = np.zeros((len(ncat), max(ncat), smax + 1))
    for j in range(len(ncat)):
        for s in range(smax + 1):
            at = S == s
            for k in range(ncat[j]):
                out[j, k, s] = pi[at & (patterns[:, j] == k)].sum() / pi[at].sum()
    return out


def brute_sx2(X, families, params, ncat, n_item_params):
    """S-X2 without merging, from the brute-force proportions (extreme scores left out)."""
    E = brute_sx2_proportions(families, params, ncat)
    S = X.sum(axis=1)
    smax = sum(k - 1 for k in ncat)
    stats, dfs = [], []
    for j, K in enumerate(ncat):
        total, groups = 0.0, 0
        for s in range(1, smax):
            rows = S == s
            if not rows.any():
                continue
            groups += 1
            for k in range(K):
                o = np.sum(X[rows, j] == k)
                e = rows.sum() * E[j, k, s]
                if e > 0:
                    total += (o - e) ** 2 / e
        stats.append(total)
        dfs.append(groups * (K - 1) - n_item_params[j])
    return np.array(stats), np.array(dfs)


def test_sx2_proportions_equal_brute_force_sums_over_all_patterns(case):
    name, families, params, ncat, model, X = case
    P = np.transpose(np.nan_to_num(model.bank.category_probabilities(NODES), nan=0.0), (1, 2, 0))
    E, S = _expected_proportions(P, WEIGHTS, np.asarray(ncat))
    np.testing.assert_allclose(E, brute_sx2_proportions(families, params, ncat), atol=1e-12)
    result = irt.item_fit(model, X, min_expected=0)
    # known parameters, not estimated from X: the df lose no parameters
    stat, df = brute_sx2(X, families, params, ncat, [0] * len(params))
    np.testing.assert_allclose(result.sx2, stat, rtol=1e-9)
    assert result.sx2_df.tolist() == df.tolist()
    with np.errstate(invalid="ignore"):
        rmsea = np.sqrt(np.maximum(stat - df, 0) / (df * (np.array([g.n.sum() for g in result.groups]) - 1)))
    np.testing.assert_allclose(result.rmsea, np.where(df > 0, rmsea, np.nan), rtol=1e-9)


def test_sx2_with_missing_answers_adds_up_the_sets_of_answered_items():
    families, params, ncat = CASES["mixed"]
    model = model_of(families, params, ncat)
    X = model.bank.simulate(np.random.default_rng(8).normal(size=900), seed=2).astype(int)
    X[:300, 1] = -1  # a second booklet without item 2
    result = irt.item_fit(model, X, min_expected=0)
    # the brute-force counts, booklet by booklet, added per summed score
    obs = {j: {} for j in range(4)}
    for rows, items in ((slice(300, None), [0, 1, 2, 3]), (slice(0, 300), [0, 2, 3])):
        sub = X[rows][:, items]
        E = brute_sx2_proportions([families[i] for i in items], [params[i] for i in items], [ncat[i] for i in items])
        S = sub.sum(axis=1)
        smax = sum(ncat[i] - 1 for i in items)
        for pos, j in enumerate(items):
            for s in range(1, smax):
                at = S == s
                if not at.any():
                    continue
                o, e = obs[j].setdefault(s, (np.zeros(ncat[j]), np.zeros(ncat[j])))
                for k in range(ncat[j]):
                    o[k] += np.sum(sub[at, pos] == k)
                    e[k] += at.sum() * E[pos, k, s]
    for j in range(4):
        total = sum(np.sum(np.where(e > 0, (o - e) ** 2 / np.where(e > 0, e, 1), 0)) for o, e in obs[j].values())
        assert result.sx2[j] == pytest.approx(total, rel=1e-9)
    assert result.n.tolist() == [900, 600, 900, 900]


def test_merging_score_groups_keeps_expected_counts_above_the_floor():
    families, params, ncat = CASES["2pl"]
    model = model_of(families, params, ncat)
    X = model.bank.simulate(np.random.default_rng(1).normal(size=60), seed=3)
    merged = irt.item_fit(model, X, min_expected=5)
    raw = irt.item_fit(model, X, min_expected=0)
    for g_m, g_r in zip(merged.groups, raw.groups):
        assert g_m.expected.sum() == pytest.approx(g_r.expected.sum())
        assert g_m.observed.sum() == g_r.observed.sum()
        if g_m.n.size > 1:
            assert g_m.expected.min() >= 5
        assert g_m.n.size <= g_r.n.size
    with pytest.raises(irt.ParameterError, match="min_expected"):
        irt.item_fit(model, X, min_expected=-1)


def test_estimated_abilities_give_descriptive_mean_squares_without_t_values():
    families, params, ncat = CASES["graded"]
    model = model_of(families, params, ncat)
    X = model.bank.simulate(np.random.default_rng(2).normal(size=300), seed=5)
    result = irt.item_fit(model, X)
    assert result.outfit_t is None and result.infit_t is None
    assert list(result.table.columns) == ["n", "sx2", "sx2_df", "sx2_p", "rmsea", "outfit", "infit"]
    assert "no t values" in repr(result)


# --- false alarms on data simulated from the fitted model -------------------------


def _ks_uniform(p):
    p = np.sort(np.asarray(p))
    n = p.size
    grid = np.arange(1, n + 1) / n
    return max(np.max(grid - p), np.max(p - (grid - 1 / n)))


def test_p_values_on_data_simulated_from_the_fitted_model_hold_their_rate():
    rng = np.random.default_rng(2024)
    n_items = 20
    truth = irt.IRTModel.from_parameters(rng.uniform(0.7, 2.0, n_items), rng.normal(0, 1, n_items))
    fitted = irt.fit(truth.simulate(rng.normal(size=2000), seed=1), "2pl")
    sx2_p, m2_p = [], []
    for rep in range(4):
        x = fitted.simulate(np.random.default_rng(100 + rep).normal(size=2000), seed=200 + rep)
        refit = irt.fit(x, "2pl")
        items = irt.item_fit(refit, x)
        # at 1 %, a default significance column flags at most 3 of 20 items
        assert np.sum(items.sx2_p < 0.01) <= 3
        sx2_p.extend(items.sx2_p)
        m2_p.append(irt.model_fit(refit, x).p_value)
    sx2_p = np.array(sx2_p)
    assert np.all(np.isfinite(sx2_p))
    # 80 p values: Kolmogorov-Smirnov distance to the uniform below its 1 % critical value 1.63 / sqrt(n)
    assert _ks_uniform(sx2_p) < 1.63 / np.sqrt(sx2_p.size)
    assert np.mean(sx2_p < 0.05) <= 0.125  # binomial(80, .05): P(>= 10) < 0.01
    assert sum(p < 0.01 for p in m2_p) <= 1


def test_misfitting_items_are_found():
    rng = np.random.default_rng(9)
    n_items = 12
    a, b = rng.uniform(0.8, 1.8, n_items), rng.normal(0, 0.8, n_items)
    model = irt.IRTModel.from_parameters(a, b)
    theta = rng.normal(size=3000)
    x = model.simulate(theta, seed=4)
    # item 4 is guessed right by a third of the persons who do not know it: not a 2PL item
    c = np.zeros(n_items)
    c[3] = 0.35
    a3 = a.copy()
    a3[3] = 2.5
    x3 = irt.IRTModel.from_parameters(a3, b, guessing=c).simulate(theta, seed=4)
    result = irt.item_fit(irt.fit(x3, "2pl"), x3)
    assert result.sx2_p[3] < 1e-4 and np.argmax(result.rmsea) == 3
    assert np.sum(result.sx2_p < 0.01) <= 2
    m = irt.model_fit(irt.fit(x, "1pl"), x)
    assert m.p_value < 1e-6 and m.rmsea > 0.02  # unequal slopes are not a 1PL
    assert irt.model_fit(irt.fit(x, "2pl"), x).p_value > 0.001


# --- person fit -------------------------------------------------------------


def test_lz_is_the_standardised_log_likelihood(case):
    name, families, params, ncat, model, X = case
    holes = X.astype(int)
    holes[::4, 0] = -1
    theta = np.random.default_rng(0).normal(size=X.shape[0])
    result = irt.person_fit(model, holes, theta=theta)
    for i in (0, 1, 5, 17):
        l0 = mean = var = 0.0
        for j, (f, p) in enumerate(zip(families, params)):
            if holes[i, j] < 0:
                continue
            P = item_probs(f, np.asarray(p, float), np.array([theta[i]]))[:, 0]
            lp = np.log(P)
            l0 += lp[holes[i, j]]
            mean += np.sum(P * lp)
            var += np.sum(P * lp ** 2) - np.sum(P * lp) ** 2
        assert result.lz[i] == pytest.approx((l0 - mean) / math.sqrt(var), rel=1e-9)
    assert result.n_answered[0] == len(ncat) - 1 and result.theta_method == "given"


def test_reversed_patterns_have_negative_lz():
    model = irt.IRTModel.from_parameters(np.full(10, 1.5), np.linspace(-2, 2, 10))
    easy_wrong = np.array([[0] * 5 + [1] * 5])  # the hard items right, the easy ones wrong
    guttman = np.array([[1] * 5 + [0] * 5])
    lz = irt.person_fit(model, np.vstack([easy_wrong, guttman])).lz
    assert lz[0] < -3 and lz[1] > 0
    assert np.isnan(irt.person_fit(model, np.full((1, 10), np.nan)).lz[0])


# --- comparison ---------------------------------------------------------------


@pytest.fixture(scope="module")
def lsat_models():
    data = irt.datasets.load_lsat6()
    return data, irt.fit(data, "1pl"), irt.fit(data, "2pl")


def test_compare_reports_criteria_and_the_lr_test(lsat_models):
    data, m1, m2 = lsat_models
    result = irt.compare(m1, m2)
    n = 1000
    for i, m in enumerate((m1, m2)):
        k = m.n_parameters
        assert result.aic[i] == pytest.approx(-2 * m.loglik + 2 * k)
        assert result.bic[i] == pytest.approx(-2 * m.loglik + k * math.log(n))
        assert result.sabic[i] == pytest.approx(-2 * m.loglik + k * math.log((n + 2) / 24))
    lr = 2 * (m2.loglik - m1.loglik)
    assert result.tests["lr"].tolist() == pytest.approx([lr])
    assert result.tests["df"].tolist() == [4]
    assert result.tests["p"][0] == pytest.approx(math.exp(-lr / 2) * (1 + lr / 2), rel=1e-9)  # chi-square(4) tail
    table = result.table
    assert list(table.index) == ["1pl", "2pl"] and table.loc["2pl", "lr"] == pytest.approx(lr)
    assert "likelihood-ratio" in repr(result)


def _recoded_first_item(X):
    """LSAT6 with item 1 scored 0/1/2: the same names and persons, three categories."""
    Y = np.array(X, dtype=np.int64)
    Y[:150, 0] = np.where(Y[:150, 0] == 1, 2, 0)
    return Y


def _flipped(X):
    """LSAT6 with 40 answers of item 2 reversed: same items, categories and persons, other data."""
    Y = np.array(X, dtype=np.int64)
    Y[:40, 1] = 1 - Y[:40, 1]
    return Y


DIFFERENT_DATA = {
    "fewer persons": (lambda X: X[:900], "2pl", {}, False, "900 persons against 1000"),
    "renamed items": (lambda X: X, "2pl", {"item_names": list("abcde")}, False, "other items"),
    "fewer items": (lambda X: X[:, :4], "2pl", {}, False, "4 items against 5"),
    "categories": (_recoded_first_item, "graded", {}, True, "categories .*item1 has 3 against 2"),
    "other answers": (_flipped, "2pl", {}, False, "digests"),
}


@pytest.mark.parametrize("case", sorted(DIFFERENT_DATA))
def test_models_fitted_to_different_data_are_refused_with_the_reason(lsat_models, case):
    import dataclasses
    import warnings

    data, m1, m2 = lsat_models
    change, kind, options, forget_digests, reason = DIFFERENT_DATA[case]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the recoded item has few answers in its top category
        other = irt.fit(change(np.asarray(data.matrix)), kind, **options)
    first = m2
    if forget_digests:  # models loaded from older bank files: the other checks still refuse
        first = dataclasses.replace(m2, data_fingerprint=None)
        other = dataclasses.replace(other, data_fingerprint=None)
    with pytest.raises(irt.ParameterError, match=f"model 2 .* and model 1 .*different data: .*{reason}"):
        irt.compare(first, other)
    with pytest.raises(irt.ParameterError, match="different data"):
        irt.compare(other, first)


def test_models_of_the_same_data_are_compared_with_or_without_a_digest(lsat_models):
    import dataclasses

    data, m1, m2 = lsat_models
    assert m1.data_fingerprint == m2.data_fingerprint is not None
    old = dataclasses.replace(m1, data_fingerprint=None)  # a model without a digest is not refused for it
    result = irt.compare(old, m2)
    assert result.tests["lr"].tolist() == pytest.approx([2 * (m2.loglik - m1.loglik)])


@pytest.mark.parametrize("shortfall, lr, noted", [
    (1e-10, 0.0, False),  # the general model at the restricted one's maximum: rounding, LR 0 and p 1
    (1.0, -2.0, True),  # below it by a log-likelihood unit: a fit that has not converged, shown and noted
])
def test_a_negative_likelihood_ratio_is_rounding_or_reported(lsat_models, shortfall, lr, noted):
    import dataclasses

    data, m1, m2 = lsat_models
    general = dataclasses.replace(m2, loglik=m1.loglik - shortfall)
    result = irt.compare(m1, general)
    assert result.tests["lr"][0] == pytest.approx(lr, abs=1e-12)
    assert (result.tests["p"][0] == 1.0) and any("has not reached its maximum" in n for n in result.notes) == noted


def test_compare_needs_two_fitted_models(lsat_models):
    data, m1, m2 = lsat_models
    with pytest.raises(irt.ParameterError, match="at least two"):
        irt.compare(m1)
    given = irt.IRTModel.from_parameters(m2.discrimination, m2.difficulty, item_names=m2.item_names)
    with pytest.raises(irt.ParameterError, match="no log-likelihood"):
        irt.compare(m1, given)


def test_only_nested_pairs_get_a_test():
    families, params, ncat = CASES["graded"]
    model = model_of(families, params, ncat)
    X = model.bank.simulate(np.random.default_rng(4).normal(size=400), seed=6)
    graded, gpcm, pcm = (irt.fit(X, f) for f in ("graded", "gpcm", "pcm"))
    result = irt.compare(graded, gpcm, pcm)
    assert list(zip(result.tests["restricted"], result.tests["general"])) == [("pcm", "gpcm")]
    assert result.tests["df"].tolist() == [gpcm.n_parameters - pcm.n_parameters]


# --- reliability -----------------------------------------------------------------


def test_reliability_from_the_test_information():
    a, b = np.array([1.2, 0.8, 1.6, 1.0]), np.array([-0.5, 0.3, 0.0, 1.1])
    model = irt.IRTModel.from_parameters(a, b)
    X = model.simulate(np.random.default_rng(3).normal(size=500), seed=1)
    result = irt.reliability(model, X)
    P = sig(a * (NODES[:, None] - b))
    info = (a * a * P * (1 - P)).sum(axis=1)
    assert result.marginal == pytest.approx(1 / (1 + np.sum(WEIGHTS / info)), rel=1e-10)
    eap = model.score(X, method="eap")
    v = np.var(eap.theta)
    assert result.empirical == pytest.approx(v / (v + np.mean(eap.se ** 2)), rel=1e-10)
    Pg = sig(a * (result.theta[:, None] - b))
    ig = (a * a * Pg * (1 - Pg)).sum(axis=1)
    np.testing.assert_allclose(result.information, ig, rtol=1e-10)
    np.testing.assert_allclose(result.se, 1 / np.sqrt(ig), rtol=1e-10)
    assert np.isnan(irt.reliability(model).empirical)


def test_reliability_of_the_rasch_form_is_that_of_the_same_1pl():
    """Reliability does not depend on the scale: the Rasch form (abilities N(0, sd^2) in logits) gives the
    1PL's marginal and conditional reliability, with the curves at sd times the 1PL's abilities."""
    data = irt.datasets.load_lsat6()
    rasch, onepl = irt.fit(data, "rasch"), irt.fit(data, "1pl")
    sd = rasch.ability_sd
    assert abs(sd - 1) > 0.1
    r, p = irt.reliability(rasch, data), irt.reliability(onepl, data)
    assert r.marginal == pytest.approx(p.marginal, rel=1e-9)
    assert r.empirical == pytest.approx(p.empirical, rel=1e-9)
    np.testing.assert_allclose(r.theta, sd * p.theta, rtol=1e-12)
    np.testing.assert_allclose(r.conditional, p.conditional, rtol=1e-9)
    np.testing.assert_allclose(r.information, p.information / sd ** 2, rtol=1e-9)


@pytest.mark.parametrize("theta, message", [([], "theta is empty"), (np.zeros((2, 2)), "1-D"),
                                            ([0.0, np.nan], "finite")])
def test_reliability_refuses_an_unusable_grid_when_called(theta, message):
    model = irt.IRTModel.from_parameters([1.0, 1.4], [0.0, 0.5])
    with pytest.raises(irt.ParameterError, match=message):
        irt.reliability(model, theta=theta)
    one = irt.reliability(model, theta=[0.25])
    assert one.theta.tolist() == [0.25] and "peaks at theta = 0.25" in repr(one)


# --- the tail functions -------------------------------------------------------------


@pytest.mark.parametrize("x", [0.01, 0.7, 3.0, 11.0, 40.0, 200.0])
def test_chi_square_tails_against_closed_forms(x):
    assert dist.chi2_sf(x, 2) == pytest.approx(math.exp(-x / 2), rel=1e-12)
    assert dist.chi2_sf(x, 1) == pytest.approx(math.erfc(math.sqrt(x / 2)), rel=1e-10)
    assert dist.chi2_sf(x, 6) == pytest.approx(math.exp(-x / 2) * (1 + x / 2 + (x / 2) ** 2 / 2), rel=1e-11)
    for df in (3, 9, 15):
        assert dist.chi2_sf(x, df) == pytest.approx(chi2_tail(x, df), rel=1e-9, abs=1e-300)
    assert dist.chi2_cdf(x, 6) + dist.chi2_sf(x, 6) == pytest.approx(1.0)


def test_noncentral_chi_square_and_the_rmsea_interval():
    rng = np.random.default_rng(1)
    df, lam = 5, 7.0
    draws = rng.noncentral_chisquare(df, lam, size=200_000)
    for x in (3.0, 10.0, 20.0):
        assert dist.ncx2_cdf(x, df, lam) == pytest.approx(np.mean(draws <= x), abs=0.004)
    lo, hi = dist.rmsea_interval(30.0, 10, 500)
    # at the bounds the observed statistic is the 95th and the 5th percentile
    assert dist.ncx2_cdf(30.0, 10, lo * lo * 500 * 10) == pytest.approx(0.95, abs=1e-6)
    assert dist.ncx2_cdf(30.0, 10, hi * hi * 500 * 10) == pytest.approx(0.05, abs=1e-6)
    assert dist.rmsea_interval(3.0, 10, 500)[0] == 0.0


# --- pictures ------------------------------------------------------------------------


def test_pictures_show_the_numbers_of_the_results():
    plt = pytest.importorskip("matplotlib.pyplot")
    from korvane_irt import plotting

    families, params, ncat = CASES["mixed"]
    model = model_of(families, params, ncat)
    X = model.bank.simulate(np.random.default_rng(6).normal(size=500), seed=1)
    items = irt.item_fit(model, X)
    ax = plotting.plot_sx2(items, 1)
    g = items.groups[1]
    observed = ax.lines[-1].get_ydata()
    np.testing.assert_allclose(observed, g.observed @ np.arange(4) / g.n)
    assert "S-X²" in ax.get_title() and model.item_names[1] in ax.get_title()
    with pytest.raises(irt.ParameterError, match="not an item"):
        plotting.plot_sx2(items, "nope")
    pf = irt.person_fit(model, X)
    ax = plotting.plot_person_fit(pf)
    assert sum(p.get_height() * p.get_width() for p in ax.patches) == pytest.approx(1.0)
    # the corrected statistic is drawn, named for the items, with the share
    # beyond the 5 % cut of its N(0, 1) null distribution
    star = pf.lz_star[np.isfinite(pf.lz_star)]
    counts = np.array([p.get_height() * p.get_width() for p in ax.patches]) * star.size
    np.testing.assert_allclose(counts, np.histogram(star, bins=30)[0], atol=1e-9)
    assert f"{pf.name}* of {star.size} persons, {np.mean(star < -1.645):.1%} below -1.645" in ax.get_title()
    eap = irt.person_fit(model, X, theta="eap")  # no correction at EAP: the plain statistic is drawn
    lz = eap.lz[np.isfinite(eap.lz)]
    assert f"{eap.name} of {lz.size} persons" in plotting.plot_person_fit(eap).get_title()
    rel = irt.reliability(model, X)
    ax = plotting.plot_reliability(rel)
    np.testing.assert_allclose(ax.lines[0].get_ydata(), rel.information)
    np.testing.assert_allclose(ax.right.lines[0].get_ydata(), rel.se)
    plt.close("all")
