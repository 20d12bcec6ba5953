"""Adaptive-test designs on dichotomous, polytomous and mixed banks.

Every rule of korvane_irt.simulate_cat and korvane_irt.CATSession is checked
here against NumPy computed in this file from the item formulas (written
from the slope-intercept parameters, not from the package's tables): the
closed forms of the items, replays of simulated runs step by step, the item
chosen at every step (a-stratified, Urry, content balancing, enemies, start
rules), exposure control, the stopping rules, invariance to chunking and
threads, and the errors.
"""

import math
import os
import warnings
from pathlib import Path
from statistics import NormalDist
from types import SimpleNamespace

import korvane_irt as irt
import numpy as np
import pytest
from helpers import run_with_threads, same_bits
from korvane_irt import CATSession, _kernels, next_item, simulate_cat
from korvane_irt._cat_engine import cat_forms
from korvane_irt.cat import EXPOSURE_BLOCK

# Designs here calibrate Sympson-Hetter with two or three iterations to stay quick: their runs are replayed
# and compared, not judged by their rates, so the warning that the calibration did not settle is expected.
pytestmark = pytest.mark.filterwarnings("ignore:the Sympson-Hetter calibration did not settle")

GRID = np.linspace(-5.0, 5.0, 81)
LOGIT_C = math.log(0.2 / 0.8)  # g of a lower asymptote c = 0.2


# ------------------------------------------------------------- item formulas

def sigmoid(z):
    z = np.asarray(z, dtype=float)
    e = np.exp(-np.abs(z))
    return np.where(z >= 0, 1.0 / (1.0 + e), e / (1.0 + e))


def score_coefficients(family, p, K):
    """(alpha, gamma) of the divide-by-total scores z_k = alpha_k theta + gamma_k."""
    k = np.arange(K, dtype=float)
    if family in ("gpcm", "pcm"):
        return p[0] * k, np.concatenate([[0.0], p[1:]])
    if family == "rsm":
        a, loc, tau = p[0], p[1], np.asarray(p[2:])
        return a * k, -a * (k * loc + np.concatenate([[0.0], np.cumsum(tau)]))
    if family == "nominal":
        s = np.concatenate([[0.0], p[1:K - 1], [K - 1.0]])
        return p[0] * s, np.concatenate([[0.0], p[K - 1:]])
    raise ValueError(family)


def category_probs(family, p, K, theta):
    """(T, K) probabilities of the categories of one item (slope-intercept parameters p)."""
    t = np.atleast_1d(np.asarray(theta, dtype=float))[:, None]
    p = np.asarray(p, dtype=float)
    if family in ("1pl", "2pl", "3pl"):
        c = sigmoid(p[2]) if family == "3pl" else 0.0
        s = sigmoid(p[0] * t + p[1])
        return np.hstack([(1 - c) * sigmoid(-(p[0] * t + p[1])), c + (1 - c) * s])
    if family == "graded":
        # P*_k - P*_{k+1} = s(z_k) s(-z_{k+1}) (1 - exp(z_{k+1} - z_k)): no cancellation in either tail
        z = p[0] * t + p[1:][None, :]
        up = np.hstack([np.full_like(t, np.inf), z])
        low = np.hstack([z, np.full_like(t, -np.inf)])
        with np.errstate(invalid="ignore"):
            return sigmoid(up) * sigmoid(-low) * -np.expm1(np.where(np.isinf(up) | np.isinf(low), -np.inf,
                                                                    low - up))
    alpha, gamma = score_coefficients(family, p, K)
    z = alpha[None, :] * t + gamma[None, :]
    e = np.exp(z - z.max(axis=1, keepdims=True))
    return e / e.sum(axis=1, keepdims=True)


def item_information(family, p, K, theta):
    """(T,) Fisher information sum_k P'_k^2 / P_k from the analytic derivatives."""
    t = np.atleast_1d(np.asarray(theta, dtype=float))
    p = np.asarray(p, dtype=float)
    P = category_probs(family, p, K, t)
    if family in ("1pl", "2pl", "3pl"):
        c = sigmoid(p[2]) if family == "3pl" else 0.0
        s = sigmoid(p[0] * t + p[1])
        d = (1 - c) * p[0] * s * (1 - s)
        return d * d / (P[:, 0] * P[:, 1])
    if family == "graded":
        s = sigmoid(p[0] * t[:, None] + p[1:][None, :])
        w = np.hstack([np.zeros((t.size, 1)), p[0] * s * (1 - s), np.zeros((t.size, 1))])
        d = w[:, :-1] - w[:, 1:]
        return np.where(P > 0, d * d / np.where(P > 0, P, 1.0), 0.0).sum(axis=1)
    alpha, _ = score_coefficients(family, p, K)
    mean = P @ alpha
    return P @ alpha ** 2 - mean ** 2


class Items:
    """The items of a model as (family, parameters, categories, codes), with the formulas above."""

    def __init__(self, model):
        bank = model._as_bank()
        self.family = list(bank.families)
        self.params = [np.asarray(p, dtype=float) for p in bank.params]
        self.K = list(bank.n_categories)
        self.codes = [tuple(lab) for lab in bank.labels]
        self.J = len(self.family)

    def info(self, theta):
        """(J,) information of every item at one ability."""
        return np.array([item_information(f, p, K, theta)[0] for f, p, K in zip(self.family, self.params, self.K)])

    def loglik(self, items, codes, theta):
        """Log-likelihood of answered items (original codes) at the abilities theta."""
        out = np.zeros(np.size(theta))
        for j, x in zip(items, codes):
            P = category_probs(self.family[j], self.params[j], self.K[j], theta)
            out += np.log(P[:, self.codes[j].index(int(x))])
        return out

    def slopes(self):
        return np.array([abs(p[0]) for p in self.params])

    def locations(self):
        """Urry's location: b of a dichotomous item; else where the expected score is (K - 1) / 2."""
        loc = np.empty(self.J)
        for j in range(self.J):
            f, p, K = self.family[j], self.params[j], self.K[j]
            if K == 2:
                loc[j] = -p[1] / p[0]
                continue
            lo, hi = -10.0, 10.0
            for _ in range(100):
                mid = 0.5 * (lo + hi)
                if category_probs(f, p, K, mid)[0] @ np.arange(K) > (K - 1) / 2:
                    hi = mid
                else:
                    lo = mid
            loc[j] = 0.5 * (lo + hi)
        return loc


# ------------------------------------------------------------------- banks

def mixed_bank(seed=11, n=40):
    """3PL, graded, GPCM and nominal items in turn, slopes all different; graded codes start at 1."""
    rng = np.random.default_rng(seed)
    fams, pars, cats = [], [], []
    for j in range(n):
        fam = ("3pl", "graded", "gpcm", "nominal")[j % 4]
        a = float(rng.uniform(0.6, 2.2))
        K = 2 if fam == "3pl" else 3 + (j // 4) % 2
        if fam == "3pl":
            p = [a, float(-a * rng.normal()), LOGIT_C]
        elif fam == "graded":
            p = [a] + list(-a * np.sort(rng.normal(0, 1, K - 1)))
        elif fam == "gpcm":
            p = [a] + list(-a * np.cumsum(rng.normal(0, 0.8, K - 1)))
        else:
            p = [a] + list(np.sort(rng.uniform(0.3, K - 1.3, K - 2))) + list(rng.normal(0, 1, K - 1))
        fams.append(fam)
        pars.append([float(v) for v in p])
        cats.append(tuple(range(1, K + 1)) if fam == "graded" else tuple(range(K)))
    return irt.IRTModel.from_parameters(model=fams, parameters=pars, categories=cats)


def dichotomous_bank(n, guessing, seed):
    rng = np.random.default_rng(seed)
    a, b = rng.uniform(0.7, 2.0, n), rng.normal(0, 1, n)
    if guessing:
        return irt.IRTModel.from_parameters(a, b, guessing=np.full(n, 0.2))
    return irt.IRTModel.from_parameters(a, b)


def polytomous_bank(family, n, seed):
    rng = np.random.default_rng(seed)
    a = rng.uniform(0.7, 2.0, n)
    b = [sorted(rng.normal(0, 1, 2 + j % 2)) if family == "graded" else list(rng.normal(0, 0.8, 2 + j % 2))
         for j in range(n)]
    return irt.IRTModel.from_parameters(a, b, model=family)


@pytest.fixture(scope="module")
def banks():
    return {
        "2pl": dichotomous_bank(40, False, 1),
        "3pl": dichotomous_bank(40, True, 2),
        "graded": polytomous_bank("graded", 30, 3),
        "gpcm": polytomous_bank("gpcm", 30, 4),
        "mixed": mixed_bank(),
    }


@pytest.fixture(scope="module")
def mixed(banks):
    return banks["mixed"]


AREAS = [("A", "B", "C")[j % 3] for j in range(40)]
TARGETS = {"A": 0.45, "B": 0.35, "C": 0.2}


def est_before(result, r, n, start=0.0):
    """The ability the criterion is taken at before item n: the start ability first, then the estimate."""
    return start if n == 0 else float(result.theta_history[r, n])


def given(result, r):
    L = int(result.n_items[r])
    return [int(j) for j in result.administered[r, :L]], [int(x) for x in result.responses[r, :L]]


# --------------------------------------------------------- 1. closed forms

def _si(fam, a, b, K=None):
    """Slope-intercept parameters of an item given in IRT form (a, b or thresholds)."""
    b = np.atleast_1d(np.asarray(b, dtype=float))
    if fam in ("1pl", "2pl"):
        return [a, -a * b[0]]
    if fam == "3pl":
        return [a, -a * b[0], LOGIT_C]
    if fam == "graded":
        return [a] + list(-a * b)
    if fam in ("gpcm", "pcm"):
        return [a] + list(-a * np.cumsum(b))
    if fam == "rsm":
        return [a, b[0]] + list(b - b[0])
    # nominal: unordered scoring values, intercepts from the thresholds
    K = b.size + 1
    return [a] + list(np.linspace(1.7, 0.4, K - 2)) + list(-a * np.cumsum(b))


CLOSED_FORM_ITEMS = [(1.0, [0.3, 1.1]), (4.0, [4.0, 4.6]), (4.0, [-4.0, -3.2]), (0.3, [-0.5, 0.5]),
                     (4.0, [-4.0, 4.0])]


@pytest.mark.parametrize("family", ["1pl", "2pl", "3pl", "graded", "gpcm", "pcm", "rsm", "nominal"])
def test_closed_forms_equal_the_models_tables(family):
    dich = family in ("1pl", "2pl", "3pl")
    pars = [_si(family, a, b[:1] if dich else b) for a, b in CLOSED_FORM_ITEMS]
    if family in ("1pl", "pcm"):  # one slope for the family
        pars = [[1.7] + p[1:] for p in pars]
    if family in ("graded", "gpcm", "pcm", "nominal"):  # one item with four categories
        pars.append(_si(family, 2.5, [-1.0, 0.2, 1.5]))
    model = irt.IRTModel.from_parameters(model=family, parameters=pars)
    bank = model._as_bank()
    forms = cat_forms(model)
    theta = np.concatenate([GRID, [-7.5, -0.123, 6.25]])
    table, info = _kernels.cat_item_tables(forms.kinds, forms.pstart, forms.params, forms.offsets, theta)
    np.testing.assert_allclose(table, bank.log_table(theta), rtol=1e-10, atol=1e-10)
    np.testing.assert_allclose(info, bank.information(theta).T, rtol=1e-10, atol=1e-14)
    # the cached tables of the engine are these at the grid
    np.testing.assert_allclose(forms.table, bank.log_table(GRID), rtol=1e-10, atol=1e-10)
    np.testing.assert_allclose(forms.info_grid, bank.information(GRID).T, rtol=1e-10, atol=1e-14)
    # and both are the item formulas of this file
    items = Items(model)
    for j in range(items.J):
        rows = slice(int(forms.offsets[j]), int(forms.offsets[j + 1]))
        P = category_probs(items.family[j], items.params[j], items.K[j], theta)
        np.testing.assert_allclose(np.exp(table[rows]).T, P, rtol=1e-9, atol=1e-13)
        np.testing.assert_allclose(info[j], item_information(items.family[j], items.params[j], items.K[j], theta),
                                   rtol=1e-8, atol=1e-13)


# ---------------------------------------------------------------- 2. replay

def replay(model, result, r, rules, start_theta=None):
    """Answer a session with the run's responses: every item, estimate and the stop are the run's."""
    extra = {} if start_theta is None else {"start_theta": float(start_theta)}
    session = CATSession(model, seed=int(result.seeds[r]), **rules, **extra)
    L = int(result.n_items[r])
    for n in range(L):
        if n == L // 2:  # half way through, the session goes to JSON and back
            session = CATSession.from_json(session.to_json(), model)
        step = session.next()
        assert not step.stop, f"run {r} stopped at {n} ({step.reason}) but went on to {L} items"
        assert step.item == result.administered[r, n], f"run {r}, item {n}"
        assert same_bits(step.theta, result.theta_history[r, n]), f"run {r}, estimate {n}"
        assert same_bits(step.se, result.se_history[r, n]), f"run {r}, SE {n}"
        session.answer(step.item, int(result.responses[r, n]))
    end = session.next()
    assert end.stop and end.rule == result.stop_reason[r], (end.rule, result.stop_reason[r])
    assert same_bits(end.theta, result.theta_history[r, L]) and same_bits(end.se, result.se_history[r, L])
    if end.rule == "classification":
        assert end.classification == result.classification[r]
    return session


def runs_to_replay(result, count=3):
    """One run of every stop reason first, then the longest ones."""
    chosen = []
    for reason in sorted(set(result.stop_reason)):
        chosen.append(int(np.flatnonzero(result.stop_reason == reason)[0]))
    for r in np.argsort(-result.n_items, kind="stable"):
        if len(chosen) >= count:
            break
        if int(r) not in chosen:
            chosen.append(int(r))
    return chosen[:max(count, len(set(result.stop_reason)))]


BASE = {"max_items": 10, "se_target": 0.35, "min_items": 2}
CONTENT_KZ = {"areas": AREAS, "targets": TARGETS}
CONTENT_MPI = {"areas": AREAS, "targets": TARGETS, "method": "mpi"}
REPLAY_DESIGNS = [
    # id, rules (on top of BASE), keywords of simulate_cat only
    ("eap", {}, {}),
    ("map", {"estimator": "map"}, {}),
    ("ml", {"estimator": "ml", "ml_step": 0.7}, {}),
    ("wle", {"estimator": "wle"}, {}),
    ("urry", {"selection": "urry"}, {}),
    ("kl", {"selection": "kl", "kl_width": 2.0}, {}),
    ("klp", {"selection": "klp"}, {}),
    ("mlwi", {"selection": "mlwi", "estimator": "ml"}, {}),
    ("mpwi", {"selection": "mpwi"}, {}),
    ("mei", {"selection": "mei"}, {}),
    ("mepv", {"selection": "mepv", "estimator": "map"}, {}),
    ("random", {"selection": "random"}, {}),
    ("a-stratified", {"selection": "a-stratified", "strata": 3, "se_target": None}, {}),
    ("progressive", {"selection": "progressive"}, {}),
    ("randomesque3", {"randomesque": 3}, {}),
    ("exposure-randomesque", {"exposure": "randomesque"}, {}),
    ("content-kz", {"content": CONTENT_KZ, "randomesque": 2}, {}),
    ("content-mpi", {"content": CONTENT_MPI, "selection": "kl"}, {}),
    ("enemies", {"enemies": [[0, 1, 2, 3], [5, 9], [10, 21, 30]]}, {}),
    ("start-items", {"start_items": [7, 3, 12], "estimator": "wle"}, {}),
    ("start-randomesque", {"start_randomesque": 4}, {}),
    ("start-theta", {"start_theta": 1.2, "selection": "mpwi"}, {}),
    ("sympson-hetter", {"exposure": "sympson-hetter", "max_exposure": 0.3},
     {"calibration_iterations": 3, "calibration_examinees": 300}),
    ("sympson-hetter-content", {"exposure": "sympson-hetter", "max_exposure": 0.2, "content": CONTENT_KZ,
                                "enemies": [[1, 2, 5]], "selection": "mpwi"},
     {"calibration_iterations": 2, "calibration_examinees": 300}),
    ("sympson-hetter-start", {"exposure": "sympson-hetter", "start_items": [3, 7, 11], "enemies": [[3, 11]],
                              "max_exposure": 0.2},
     {"calibration_iterations": 2, "calibration_examinees": 300}),
    ("theta-change", {"theta_change": 0.08, "se_target": None, "max_items": 14}, {}),
    ("cut-ci", {"cut_scores": [-0.5, 0.7], "se_target": None, "max_items": 14}, {}),
    ("cut-sprt", {"cut_scores": [-0.5, 0.7], "classification": "sprt", "sprt_delta": 0.3, "se_target": None,
                  "max_items": 14}, {}),
    ("all-together", {"selection": "kl", "estimator": "map", "randomesque": 2, "content": CONTENT_MPI,
                      "enemies": [[0, 4], [8, 12, 16]], "start_items": [20], "cut_scores": [0.0]}, {}),
]


@pytest.mark.parametrize("rules,sim_only", [d[1:] for d in REPLAY_DESIGNS], ids=[d[0] for d in REPLAY_DESIGNS])
def test_sessions_replay_simulated_runs_exactly(mixed, rules, sim_only):
    rules = {**BASE, **rules}
    theta = np.random.default_rng(7).normal(size=40)
    result = simulate_cat(mixed, theta=theta, seed=99, **rules, **sim_only)
    session_rules = dict(rules)
    if rules.get("exposure") == "sympson-hetter":
        assert result.exposure_parameters is not None and (result.exposure_parameters < 1).any()
        session_rules["exposure_parameters"] = result.exposure_parameters
    for r in runs_to_replay(result):
        replay(mixed, result, r, session_rules)


@pytest.mark.parametrize("bank_name", ["2pl", "3pl", "graded", "gpcm"])
@pytest.mark.parametrize("rules", [
    {"selection": "mfi", "randomesque": 2},
    {"selection": "kl", "estimator": "wle"},
    {"selection": "mepv", "cut_scores": [0.3], "classification": "sprt", "se_target": None},
    {"selection": "a-stratified", "estimator": "ml", "content": {"areas": [j % 2 for j in range(30)] + [0] * 10,
                                                                  "targets": {0: 0.6, 1: 0.4}}},
], ids=["mfi", "kl", "mepv-sprt", "astrat-content"])
def test_sessions_replay_runs_on_single_family_banks(banks, bank_name, rules):
    model = banks[bank_name]
    rules = {**BASE, **rules}
    if "content" in rules:
        J = model._as_bank().n_items
        rules["content"] = {**rules["content"], "areas": rules["content"]["areas"][:J]}
    result = simulate_cat(model, theta=np.random.default_rng(8).normal(size=30), seed=5, **rules)
    for r in runs_to_replay(result):
        replay(model, result, r, rules)


@pytest.mark.parametrize("rules", [
    pytest.param({"selection": "kl", "content": CONTENT_MPI, "enemies": [[0, 4]], "randomesque": 2}, id="kl-mpi"),
    pytest.param({"exposure": "sympson-hetter", "calibration_examinees": 300, "calibration_iterations": 2},
                 id="sympson-hetter"),
    pytest.param({"exposure": "restricted", "calibration_examinees": 0}, id="restricted"),
])
def test_the_rules_of_a_result_replay_its_runs(mixed, rules):
    result = simulate_cat(mixed, theta=np.random.default_rng(5).normal(size=60), seed=8, max_items=9, **rules)
    for r in (0, 41, 59):
        own = {k: v for k, v in result.rules.items() if k != "seed"}
        if rules.get("exposure") == "restricted":
            states, _ = exposure_state_by_block(result, "restricted", result.max_exposure)
            own["exposure_rates"] = states[r // EXPOSURE_BLOCK]
        replay(mixed, result, r, own)


def test_sessions_replay_runs_with_their_own_start_theta(mixed):
    theta = np.random.default_rng(3).normal(size=30)
    starts = np.linspace(-2.0, 2.0, 30)
    rules = {**BASE, "estimator": "ml"}
    result = simulate_cat(mixed, theta=theta, seed=4, start_theta=starts, **rules)
    for r in (0, 13, 29):
        replay(mixed, result, r, rules, start_theta=starts[r])
    # a grid design: runs of one ability are consecutive, each with the ability's start
    grid = simulate_cat(mixed, grid=[-1.5, 0.2, 1.8], replications=4, seed=4, start_theta=[-1.0, 0.0, 1.0],
                        **rules)
    np.testing.assert_array_equal(grid.theta, np.repeat([-1.5, 0.2, 1.8], 4))
    for r in (2, 5, 11):
        replay(mixed, grid, r, rules, start_theta=[-1.0, 0.0, 1.0][r // 4])


def exposure_state_by_block(result, method, max_exposure, fading=0.998, block=EXPOSURE_BLOCK):
    """What the method allows in every block, from the runs before it: counts that fade by `fading`
    per examinee (a block of n examinees multiplies them by fading ** n before its own are added).

    Eligibility: p_j = min(1, max_exposure e_j / a_j), e_j the faded expected number of examinees for
    whom j was eligible (p_j per examinee), a_j the faded number given j (p_j = 1 while a_j = 0).
    Restricted: the faded rate a_j / n of every item (n the faded number of examinees) and the 0/1
    availability rate < max_exposure.  Returns (the session's state, the 0/1 or p row) per block."""
    J = result.exposure.size
    states, rows = [], []
    a, e, n_seen = np.zeros(J), np.zeros(J), 0.0
    for lo in range(0, result.n_items.size, block):
        if method == "eligibility":
            with np.errstate(divide="ignore", invalid="ignore"):
                p = np.where(a > 0, np.minimum(1.0, max_exposure * e / a), 1.0)
            states.append(p)
        else:
            rates = a / n_seen if n_seen else np.zeros(J)
            p = np.where(rates >= max_exposure, 0.0, 1.0) if n_seen else np.ones(J)
            states.append(rates)
        rows.append(p)
        items = result.administered[lo:lo + block]
        m = items.shape[0]
        keep = fading ** m
        a = a * keep + np.bincount(items[items >= 0], minlength=J)
        e = e * keep + p * m
        n_seen = n_seen * keep + m
    return states, np.array(rows)


@pytest.mark.parametrize("method", ["eligibility", "restricted"])
@pytest.mark.parametrize("fading", [None, 1.0, 0.99])
def test_runs_of_later_blocks_replay_with_the_exposure_state_computed_here(mixed, method, fading):
    rules = {"max_items": 8, "se_target": np.inf, "min_items": 8, "exposure": method, "max_exposure": 0.25,
             "content": CONTENT_KZ, "enemies": [[0, 4, 8]]}
    theta = np.random.default_rng(12).normal(size=160)
    extra = {} if fading is None else {"fading": fading}
    # every item open at the first block (no warm-up), as the state computed here starts
    result = simulate_cat(mixed, theta=theta, seed=21, calibration_examinees=0, **rules, **extra)
    states, rows = exposure_state_by_block(result, method, 0.25, 0.998 if fading is None else fading)
    assert result.eligibility.shape == (-(-160 // EXPOSURE_BLOCK), 40)
    np.testing.assert_allclose(result.eligibility, rows, rtol=1e-12, atol=0)
    assert (rows[2:] < 1).any(axis=1).all()
    for r in (3, 2 * EXPOSURE_BLOCK + 1, 159):
        b = r // EXPOSURE_BLOCK
        own = {"eligibility": states[b]} if method == "eligibility" else {"exposure_rates": states[b]}
        replay(mixed, result, r, {**rules, **own})
        # the block's row of result.eligibility replays a run of either method
        replay(mixed, result, r, {**rules, "exposure": "eligibility", "eligibility": result.eligibility[b]})
    # an item shut for a block is given in it only when no open item is left to give
    if method == "restricted":
        enemies = {0: {4, 8}, 4: {0, 8}, 8: {0, 4}}
        for r in range(result.n_items.size):
            shut = rows[r // EXPOSURE_BLOCK] == 0
            run = result.administered[r]
            for n, j in enumerate(run):
                if shut[j]:
                    out = set(run[:n].tolist()) | {e for i in run[:n] for e in enemies.get(int(i), ())}
                    assert all(shut[i] or i in out for i in range(shut.size)), (r, n)


# ---------------------------------------------------- 3. selection checks

def strata_by_slope(items, strata):
    """Equal-size strata by ascending slope (ties by position): rank r goes to stratum r S // J."""
    order = np.lexsort((np.arange(items.J), items.slopes()))
    stratum = np.empty(items.J, dtype=int)
    stratum[order] = np.arange(items.J) * strata // items.J
    return stratum


@pytest.mark.parametrize("bank_name,strata,L,n_start", [("mixed", 4, 10, 0), ("mixed", 3, 10, 0),
                                                        ("graded", 3, 10, 0), ("3pl", 5, 10, 0),
                                                        ("graded", 3, 30, 6), ("mixed", 4, 24, 5)])
def test_a_stratified_takes_stage_s_from_stratum_s_nearest_the_estimate(banks, bank_name, strata, L, n_start):
    model = banks[bank_name]
    items = Items(model)
    stratum = strata_by_slope(items, strata)
    # start items from the top stratum use it up early: later its stage falls back to the nearest
    # stratum above with items left, then the nearest below
    start = [int(j) for j in np.flatnonzero(stratum == strata - 1)[:n_start]]
    result = simulate_cat(model, theta=np.random.default_rng(2).normal(size=25), seed=1, selection="a-stratified",
                          strata=strata, max_items=L, min_items=L, se_target=np.inf, start_items=start)
    loc = items.locations()
    fell_back = 0
    for r in range(result.n_items.size):
        run = [int(j) for j in result.administered[r]]
        assert run[:n_start] == start
        for n in range(n_start, L):
            stage = n * strata // L
            left = [s for s in range(strata) if any(stratum[i] == s and i not in run[:n] for i in range(items.J))]
            s = min([s for s in left if s >= stage], default=None)
            s = max(s for s in left if s < stage) if s is None else s
            fell_back += s != stage
            assert stratum[run[n]] == s, (r, n, run[n])
            avail = [i for i in range(items.J) if stratum[i] == s and i not in run[:n]]
            dist = np.abs(loc[avail] - est_before(result, r, n))
            assert abs(loc[run[n]] - est_before(result, r, n)) <= dist.min() + 1e-9
    assert (fell_back > 0) == (n_start > 0)


@pytest.mark.parametrize("estimator", ["eap", "ml"])
def test_urry_gives_the_unused_item_with_b_nearest_the_estimate(banks, estimator):
    model = banks["2pl"]
    items = Items(model)
    b = items.locations()
    np.testing.assert_allclose(b, model.difficulty, rtol=1e-12)
    result = simulate_cat(model, theta=np.random.default_rng(5).normal(size=30), seed=2, selection="urry",
                          estimator=estimator, max_items=8, se_target=0.4)
    for r in range(result.n_items.size):
        for n in range(int(result.n_items[r])):
            used = result.administered[r, :n]
            dist = np.abs(b - est_before(result, r, n))
            dist[used] = np.inf
            assert result.administered[r, n] == np.argmin(dist)


def area_index(areas, targets):
    labels = list(targets)
    return np.array([labels.index(a) for a in areas]), np.array([targets[k] for k in labels]) / sum(targets.values())


SMALL_C = ["C" if j in (4, 19) else ("A", "B")[j % 2] for j in range(40)]  # area C has two items


@pytest.mark.parametrize("bank_name,L,areas", [("mixed", 10, AREAS), ("mixed", 13, AREAS), ("graded", 9, AREAS),
                                               ("2pl", 11, AREAS), ("mixed", 15, SMALL_C)])
def test_kingsbury_zara_fills_the_area_furthest_below_its_share(banks, bank_name, L, areas):
    model = banks[bank_name]
    items = Items(model)
    areas = areas[:items.J]
    area, share = area_index(areas, TARGETS)
    result = simulate_cat(model, theta=np.random.default_rng(6).normal(size=25), seed=3, max_items=L,
                          min_items=L, se_target=np.inf, content={"areas": areas, "targets": TARGETS})
    assert (result.n_items == L).all()
    size = np.bincount(area, minlength=3)
    for r in range(result.n_items.size):
        run = result.administered[r]
        counts = np.bincount(area[run], minlength=3)
        # within one item of its share, unless the area has run out of items
        assert ((np.abs(counts - share * L) <= 1.0) | (counts == size)).all(), counts
        for n in range(L):
            before = np.bincount(area[run[:n]], minlength=3)
            gap = share - (before / n if n else 0.0)
            gap[before == size] = -np.inf  # an area without items left is passed over
            want = int(np.argmax(gap))  # the first area of the largest gap
            assert area[run[n]] == want, (r, n)
            info = items.info(est_before(result, r, n))
            ok = (area == want)
            ok[run[:n]] = False
            assert info[run[n]] >= info[ok].max() * (1 - 1e-9)


def test_maximum_priority_index_weights_information_by_the_open_quota(mixed):
    items = Items(mixed)
    area, share = area_index(AREAS, TARGETS)
    L = 10
    result = simulate_cat(mixed, theta=np.random.default_rng(9).normal(size=25), seed=4, max_items=L, min_items=L,
                          se_target=np.inf, content=CONTENT_MPI)
    quota = share * L
    changed = 0
    for r in range(result.n_items.size):
        run = result.administered[r]
        for n in range(L):
            count = np.bincount(area[run[:n]], minlength=3)
            open_share = np.maximum(0.0, (quota - count) / quota)
            info = items.info(est_before(result, r, n))
            crit = info * open_share[area]
            crit[run[:n]] = -np.inf
            assert crit[run[n]] >= crit.max() * (1 - 1e-9), (r, n)
            changed += int(np.argmax(np.where(np.isinf(crit), -np.inf, info)) != run[n])
    assert changed > 0  # the quotas changed some choices


def test_enemies_never_share_a_test(mixed):
    items = Items(mixed)
    top = np.argsort(-items.info(0.0))[:6]
    groups = [[int(top[0]), int(top[1]), int(top[2])], [int(top[3]), int(top[5])]]
    theta = np.random.default_rng(10).normal(size=60)
    rules = {"max_items": 12, "se_target": 0.3, "seed": 5}

    def pairs(result):
        held = 0
        for r in range(result.n_items.size):
            run = set(result.administered[r, :result.n_items[r]].tolist())
            held += sum(len(run & set(g)) >= 2 for g in groups)
        return held

    assert pairs(simulate_cat(mixed, theta=theta, **rules)) > 0  # without the rule they do
    result = simulate_cat(mixed, theta=theta, enemies=groups, **rules)
    assert pairs(result) == 0
    assert set(result.administered[:, 0].tolist()) == {groups[0][0]}


@pytest.mark.parametrize("bank_name", ["mixed", "gpcm", "3pl"])
def test_start_items_come_first_in_order(banks, bank_name):
    model = banks[bank_name]
    start = [5, 17, 2]
    names = [model.item_names[j] for j in start]
    result = simulate_cat(model, theta=np.random.default_rng(1).normal(size=20), seed=6, start_items=names,
                          max_items=8, min_items=1, se_target=0.05)
    np.testing.assert_array_equal(result.administered[:, :3], np.tile(start, (20, 1)))
    for r in range(20):
        run = result.administered[r, :result.n_items[r]]
        assert np.unique(run).size == run.size
    # the start items are given even when the stopping rules are already met
    short = simulate_cat(model, theta=np.zeros(5), seed=6, start_items=start, max_items=8, se_target=5.0)
    assert (short.n_items == 3).all()
    # a start item that is an enemy of an earlier one gives way to the adaptive choice
    items = Items(model)
    fenced = simulate_cat(model, theta=np.zeros(5), seed=6, start_items=start, enemies=[[5, 2]], max_items=4,
                          se_target=None)
    for r in range(5):
        run = fenced.administered[r]
        assert run[:2].tolist() == [5, 17] and 2 not in run
        info = items.info(est_before(fenced, r, 2))
        info[[5, 17, 2]] = -np.inf
        assert run[2] == np.argmax(info)


@pytest.mark.parametrize("bank_name,k,start", [("mixed", 4, 0.0), ("graded", 3, 0.8), ("2pl", 5, -1.0)])
def test_start_randomesque_draws_the_first_item_among_the_k_most_informative(banks, bank_name, k, start):
    model = banks[bank_name]
    items = Items(model)
    best = set(np.argsort(-items.info(start))[:k].tolist())
    result = simulate_cat(model, theta=np.random.default_rng(4).normal(size=200), seed=7, start_randomesque=k,
                          start_theta=start, max_items=4, se_target=None)
    firsts = result.administered[:, 0]
    assert set(firsts.tolist()) == best  # only these, and with 200 runs every one of them
    # later items are the plain maximum-information ones
    for r in range(40):
        info = items.info(est_before(result, r, 1))
        info[firsts[r]] = -np.inf
        assert result.administered[r, 1] == np.argmax(info)


@pytest.mark.parametrize("bank_name", ["mixed", "gpcm", "3pl"])
def test_the_first_item_is_the_most_informative_at_each_runs_start_theta(banks, bank_name):
    model = banks[bank_name]
    items = Items(model)
    starts = np.linspace(-2.5, 2.5, 24)
    result = simulate_cat(model, theta=np.random.default_rng(2).normal(size=24), seed=8, start_theta=starts,
                          max_items=3, se_target=None)
    want = [int(np.argmax(items.info(s))) for s in starts]
    np.testing.assert_array_equal(result.administered[:, 0], want)
    assert len(set(want)) > 2
    # one start per ability of a grid
    grid = simulate_cat(model, grid=[-2.0, 0.5, 2.0], replications=4, seed=8, start_theta=[-2.0, 0.5, 2.0],
                        max_items=3, se_target=None)
    np.testing.assert_array_equal(grid.administered[:, 0], np.repeat([np.argmax(items.info(s))
                                                                      for s in (-2.0, 0.5, 2.0)], 4))


# --------------------------------------------------------------- 4. exposure

FIXED8 = {"max_items": 8, "min_items": 8, "se_target": np.inf}


def test_randomesque_lowers_the_largest_exposure(banks):
    model = banks["2pl"]
    theta = np.random.default_rng(3).normal(size=400)
    plain = simulate_cat(model, theta=theta, seed=1, **FIXED8)
    drawn = simulate_cat(model, theta=theta, seed=1, randomesque=4, **FIXED8)
    assert plain.exposure.max() == 1.0  # the same first item for everybody
    assert drawn.exposure.max() < 0.9 and drawn.overlap < plain.overlap - 0.05
    # the first item is one of the four best, each for about a quarter of the runs
    first = np.bincount(drawn.administered[:, 0], minlength=40) / 400
    assert (first > 0).sum() == 4 and first.max() <= 0.25 + 3 * math.sqrt(0.25 * 0.75 / 400)


def test_sympson_hetter_parameters_hold_new_examinees_to_the_target(banks):
    model = banks["2pl"]
    target = 0.3
    calibrated = simulate_cat(model, theta=np.zeros(1), seed=3, exposure="sympson-hetter", max_exposure=target,
                              **FIXED8)
    k = calibrated.exposure_parameters
    assert k.shape == (40,) and (k < 1).any() and ((k > 0) & (k <= 1)).all()
    n = 3000
    fresh = simulate_cat(model, theta=np.random.default_rng(44).normal(size=n), seed=4, exposure="sympson-hetter",
                         max_exposure=target, exposure_parameters=k, **FIXED8)
    np.testing.assert_array_equal(fresh.exposure_parameters, k)  # given, not calibrated again
    assert fresh.calibration is None
    # sampling error of a rate near the target, from the new examinees and from the 5,000 examinees
    # of the last calibration round whose selection rates set k
    se = math.sqrt(target * (1 - target) * (1 / n + 1 / 5000))
    assert fresh.exposure.max() <= target + 3 * se, np.sort(fresh.exposure)[-5:]
    free = simulate_cat(model, theta=np.random.default_rng(44).normal(size=n), seed=4, **FIXED8)
    assert free.exposure.max() > target + 0.2


def test_sympson_hetter_calibration_settles_or_says_so(banks):
    model = banks["2pl"]
    theta = np.random.default_rng(4).normal(size=50)
    rules = dict(exposure="sympson-hetter", max_exposure=0.3, calibration_examinees=1000, **FIXED8)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        settled = simulate_cat(model, theta=theta, seed=3, **rules)
    cal = settled.calibration
    assert cal.method == "sympson-hetter" and cal.converged and settled.calibration_converged
    change = np.asarray(cal.table["max_change"])
    top = np.asarray(cal.table["max_exposure_rate"])
    assert cal.iterations == change.size < 50
    # it stops at the first pair of iterations running that moved no parameter and not the largest rate by
    # more than 0.01
    calm = (change <= 0.01) & (np.abs(np.diff(top, prepend=np.inf)) <= 0.01)
    assert calm[-2:].all() and not (calm[:-1] & calm[1:])[:-1].any()
    assert "settled after" in repr(cal) and "NOT SETTLED" not in repr(settled)
    # iteration 1 is the design without control on the calibration examinees: drawn once from N(0, 1)
    # by the design's seed, and run with the seed 3 ^ 0x5348 in every iteration
    cal_theta = np.random.Generator(np.random.PCG64(np.random.SeedSequence([3, 0x5348]))).standard_normal(1000)
    free = simulate_cat(model, theta=cal_theta, seed=3 ^ 0x5348, **FIXED8)
    assert top[0] == free.exposure.max() == 1.0 and change[0] == 0.7
    # stopped early, the same iterations say plainly that they did not settle: a flag, a warning, the prints
    with pytest.warns(irt.DataWarning, match="did not settle within calibration_iterations=3"):
        early = simulate_cat(model, theta=theta, seed=3, **{**rules, "calibration_iterations": 3})
    assert early.calibration.converged is False and early.calibration_converged is False
    np.testing.assert_array_equal(np.asarray(early.calibration.table["max_change"]), change[:3])
    assert "NOT SETTLED" in repr(early.calibration) and "NOT SETTLED" in repr(early)
    # parameters that are given need no calibration
    given = simulate_cat(model, theta=theta, seed=3, exposure_parameters=settled.exposure_parameters, **rules)
    assert given.calibration is None and given.calibration_converged is None


@pytest.mark.parametrize("method", ["eligibility", "restricted"])
def test_the_warm_up_is_the_design_run_from_every_item_open_before_the_runs(mixed, method):
    rules = {"max_items": 8, "se_target": np.inf, "min_items": 8, "exposure": method, "max_exposure": 0.25,
             "content": CONTENT_KZ}
    theta = np.random.default_rng(12).normal(size=60)
    n_warm = 5 * EXPOSURE_BLOCK
    result = simulate_cat(mixed, theta=theta, seed=21, calibration_examinees=n_warm, **rules)
    # the warm-up: examinees drawn from N(0, 1) by the design's seed, run as a design of its own (seed
    # 21 ^ 0x454C) from every item open; the runs go on from its state
    warm_theta = np.random.Generator(np.random.PCG64(np.random.SeedSequence([21, 0x454C]))).standard_normal(n_warm)
    warm = simulate_cat(mixed, theta=warm_theta, seed=21 ^ 0x454C, calibration_examinees=0, **rules)
    both = SimpleNamespace(exposure=result.exposure, n_items=np.concatenate([warm.n_items, result.n_items]),
                           administered=np.vstack([warm.administered, result.administered]))
    states, rows = exposure_state_by_block(both, method, 0.25)
    np.testing.assert_allclose(result.eligibility, rows[n_warm // EXPOSURE_BLOCK:], rtol=1e-12, atol=0)
    assert (result.eligibility[0] < 1).any()
    cal = result.calibration
    assert (cal.method, cal.examinees, cal.iterations, cal.converged) == (method, n_warm, 1, None)
    np.testing.assert_allclose(np.asarray(cal.table["max_exposure_rate"]), [warm.exposure.max()], rtol=1e-12)
    for r in (0, 59):
        b = r // EXPOSURE_BLOCK + n_warm // EXPOSURE_BLOCK
        own = {"eligibility": states[b]} if method == "eligibility" else {"exposure_rates": states[b]}
        replay(mixed, result, r, {**rules, **own})
    cold = simulate_cat(mixed, theta=theta, seed=21, calibration_examinees=0, **rules)
    assert cold.calibration is None and (cold.eligibility[0] == 1).all()


def max_rate_bound(rates, target, n, level):
    """The largest rate that sampling alone gives with probability `level` when the m items whose rate is
    at least target - 2 SE are all held at the target: target + Phi^-1(level^(1/m)) SE."""
    se = math.sqrt(target * (1 - target) / n)
    m = max(1, int(np.sum(rates >= target - 2 * se)))
    return target + NormalDist().inv_cdf(level ** (1 / m)) * se


@pytest.mark.parametrize("method", ["eligibility", "restricted"])
def test_after_the_warm_up_the_largest_rate_is_within_sampling_error_of_the_target(banks, method):
    model = banks["2pl"]
    target, n = 0.3, 2000
    theta = np.random.default_rng(17).normal(size=n)
    warm = simulate_cat(model, theta=theta, seed=9, exposure=method, max_exposure=target, **FIXED8)
    assert warm.calibration.examinees == 5000
    assert warm.exposure.max() <= max_rate_bound(warm.exposure, target, n, 0.999), np.sort(warm.exposure)[-5:]
    if method == "eligibility":
        # from every item open the first examinees all get the same items, and the rates overshoot
        cold = simulate_cat(model, theta=theta, seed=9, exposure=method, max_exposure=target,
                            calibration_examinees=0, **FIXED8)
        assert cold.exposure.max() > max_rate_bound(cold.exposure, target, n, 0.95) > warm.exposure.max()


def test_the_main_jobs_exposure_control_lands_within_sampling_error_of_its_target():
    # The main job's bank and rules (examples/analysis.py): Sympson-Hetter at 0.25 with its calibration of
    # 5,000 examinees, and item eligibility at 0.2, on 2,000 examinees.  The yardstick is the largest of the
    # rates of the m items near the target if each were held exactly there (99% bound; the Sympson-Hetter
    # SE counts the calibration examinees too).
    import importlib.util

    source = importlib.util.spec_from_file_location("main_job", Path(__file__).resolve().parents[2] / "examples"
                                                  / "analysis.py")
    job = importlib.util.module_from_spec(source)
    source.loader.exec_module(job)
    bank = job.mixed_bank()
    areas = ["algebra", "geometry", "statistics", "reasoning"]
    content = {"areas": [areas[j % 4] for j in range(bank.n_items)],
               "targets": {"algebra": 0.3, "geometry": 0.3, "statistics": 0.2, "reasoning": 0.2}}
    theta = np.random.default_rng(7).normal(size=2000)
    rules = dict(estimator="eap", selection="mfi", se_target=0.3, min_items=10, max_items=30, content=content)
    for control, target, n_cal in ((dict(exposure="sympson-hetter"), 0.25, 5000),
                                   (dict(exposure="eligibility"), 0.2, None)):
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            result = simulate_cat(bank, theta, seed=1, max_exposure=target, **control, **rules)
        rates = result.exposure
        se = math.sqrt(target * (1 - target) * (1 / 2000 + (1 / n_cal if n_cal else 0.0)))
        m = int(np.sum(rates >= target - 2 * se))
        bound = target + NormalDist().inv_cdf(0.99 ** (1 / m)) * se
        assert m > 50 and rates.max() <= bound, (control, np.sort(rates)[-5:], bound)
        if n_cal:
            assert result.calibration.converged
        report = result.exposure_report
        assert report["rate_se"] == pytest.approx(se, rel=1e-12) and report["n_near_target"] == m


def reference_max_exposure(model, theta, L, target, method, fading, block=EXPOSURE_BLOCK, seed=0):
    """The largest exposure rate of the item-eligibility or restricted method (the state of
    exposure_state_by_block, updated every `block` examinees; the shut or ineligible items back when no
    other is left) with EAP on the grid and maximum information, simulated here in NumPy on a 2PL bank."""
    rng = np.random.default_rng(seed)
    a, b = np.asarray(model.discrimination), np.asarray(model.difficulty)
    J, log_prior = a.size, -0.5 * GRID ** 2
    given, eligible, seen = np.zeros(J), np.zeros(J), 0.0
    counts = np.zeros(J)
    for lo in range(0, theta.size, block):
        th = theta[lo:lo + block]
        m = th.size
        with np.errstate(divide="ignore", invalid="ignore"):
            if method == "eligibility":
                p = np.where(given > 0, np.minimum(1.0, target * eligible / given), 1.0)
            else:
                p = np.where(given / seen >= target, 0.0, 1.0) if seen else np.ones(J)
        ok = rng.random((m, J)) < p
        used = np.zeros((m, J), dtype=bool)
        ll = np.zeros((m, GRID.size))
        for _ in range(L):
            w = np.exp(ll + log_prior - (ll + log_prior).max(axis=1, keepdims=True))
            est = (w @ GRID) / w.sum(axis=1)
            P = sigmoid(a * (est[:, None] - b))
            cand = ok & ~used
            empty = ~cand.any(axis=1)
            cand[empty] = ~used[empty]
            j = np.argmax(np.where(cand, a * a * P * (1 - P), -1.0), axis=1)
            used[np.arange(m), j] = True
            x = rng.random(m) < sigmoid(a[j] * (th - b[j]))
            Pq = sigmoid(a[j][:, None] * (GRID[None, :] - b[j][:, None]))
            ll += np.log(np.where(x[:, None], Pq, 1 - Pq))
        c = used.sum(axis=0)
        counts += c
        keep = fading ** m
        given = given * keep + c
        eligible = eligible * keep + p * m
        seen = seen * keep + m
    return float(counts.max() / theta.size)


@pytest.mark.parametrize("method,fading", [("eligibility", 0.998), ("restricted", 0.998), ("eligibility", 1.0)])
def test_eligibility_and_restricted_hold_the_largest_exposure_near_the_target(banks, method, fading):
    model = banks["2pl"]
    target, n = 0.3, 2000
    theta = np.random.default_rng(17).normal(size=n)
    free = simulate_cat(model, theta=theta, seed=9, **FIXED8)
    assert free.exposure.max() > target + 0.2  # the design needs control
    result = simulate_cat(model, theta=theta, seed=9, exposure=method, max_exposure=target, fading=fading,
                          calibration_examinees=0, **FIXED8)
    top = result.exposure.max()
    # No bound holds for these methods in general (the first block is uncontrolled, each block's
    # probabilities are fixed while it runs, and the state lags the rates as other items close).  The
    # yardstick is the same method simulated in NumPy above: the engine's largest rate must lie within
    # 4 standard errors of a difference of two rates of that size, sqrt(2 r (1 - r) / n).
    reference = reference_max_exposure(model, theta, 8, target, method, fading)
    assert abs(top - reference) <= 4 * math.sqrt(2 * top * (1 - top) / n), (top, reference)
    assert top <= target + 0.1


def test_restricted_without_fading_ends_below_target_plus_one_block(banks):
    # An item open during a block had a rate below the target at its start, and a block adds at most
    # EXPOSURE_BLOCK examinees, so every rate ends below target + EXPOSURE_BLOCK (1 - target) / n.  (No
    # test runs out of open items: at most 8 / 0.3 items are shut at once, 40 - 26 >= 8 stay open.)
    model = banks["2pl"]
    target, n = 0.3, 2000
    result = simulate_cat(model, theta=np.random.default_rng(17).normal(size=n), seed=9, exposure="restricted",
                          max_exposure=target, fading=1.0, calibration_examinees=0, **FIXED8)
    assert result.exposure.max() < target + EXPOSURE_BLOCK * (1 - target) / n


@pytest.mark.parametrize("method", ["eligibility", "restricted"])
def test_tests_keep_their_length_when_every_allowed_item_is_used_up(banks, method):
    # 8 items a test at a limit of 0.05 on 40 items: the allowed items run out and the others return
    model = banks["2pl"]
    result = simulate_cat(model, theta=np.random.default_rng(2).normal(size=400), seed=3, exposure=method,
                          max_exposure=0.05, **FIXED8)
    assert (result.n_items == 8).all() and set(result.stop_reason) == {"max_items"}
    assert result.exposure.max() < simulate_cat(model, theta=np.zeros(400), seed=3, **FIXED8).exposure.max()
    for r in range(400):
        assert np.unique(result.administered[r]).size == 8


@pytest.mark.parametrize("method", [
    "kz",
    "mpi",
])
def test_an_area_with_a_zero_share_gets_no_items(mixed, method):
    areas = [("Z", "A", "B")[j % 3] for j in range(40)]
    content = {"areas": areas, "targets": {"Z": 0.0, "A": 0.5, "B": 0.5}, "method": method}
    result = simulate_cat(mixed, theta=np.random.default_rng(1).normal(size=20), seed=1, content=content,
                          **FIXED8)
    zero = np.flatnonzero(np.array(areas) == "Z")
    assert not np.isin(result.administered, zero).any()


def test_start_randomesque_is_not_dropped_under_sympson_hetter(mixed):
    items = Items(mixed)
    best = set(np.argsort(-items.info(0.0))[:4].tolist())
    try:
        result = simulate_cat(mixed, theta=np.random.default_rng(1).normal(size=200), seed=1, max_items=3,
                              start_randomesque=4, exposure="sympson-hetter", exposure_parameters=np.ones(40))
    except irt.ParameterError as exc:  # or refused, as randomesque is
        assert "start_randomesque" in str(exc)
    else:  # k = 1 everywhere: the first item is drawn among the four best
        assert set(result.administered[:, 0].tolist()) == best


def test_content_areas_by_item_name_are_the_same_design(mixed):
    names = mixed.item_names
    by_name = {"areas": {name: area for name, area in zip(names, AREAS)}, "targets": TARGETS}
    theta = np.random.default_rng(4).normal(size=30)
    a = simulate_cat(mixed, theta=theta, seed=2, max_items=9, content=CONTENT_KZ)
    b = simulate_cat(mixed, theta=theta, seed=2, max_items=9, content=by_name)
    np.testing.assert_array_equal(a.administered, b.administered)
    assert same_bits(a.theta_history, b.theta_history)


@pytest.mark.parametrize("bank_name,rules", [
    ("mixed", {"max_items": 10, "se_target": 0.35}),
    ("graded", {"max_items": 12, "se_target": 0.3, "selection": "random"}),
    ("2pl", {"max_items": 6, "min_items": 6, "se_target": np.inf, "randomesque": 3}),
])
def test_exposure_rates_and_overlap_equal_counts_over_runs_and_pairs(banks, bank_name, rules):
    model = banks[bank_name]
    N = 50
    result = simulate_cat(model, theta=np.random.default_rng(1).normal(size=N), seed=2, **rules)
    J = result.exposure.size
    sets = [set(result.administered[r, :result.n_items[r]].tolist()) for r in range(N)]
    counts = np.array([sum(j in s for s in sets) for j in range(J)])
    np.testing.assert_allclose(result.exposure, counts / N, rtol=1e-14)
    assert result.exposure.sum() == pytest.approx(result.n_items.mean(), rel=1e-12)
    common = sum(len(sets[i] & sets[k]) for i in range(N) for k in range(N) if i != k)
    assert result.overlap == pytest.approx(common / ((N - 1) * result.n_items.sum()), rel=1e-12)
    if len(set(result.n_items.tolist())) == 1:  # fixed length: the mean share of a test two examinees share
        L = int(result.n_items[0])
        pairs = [len(sets[i] & sets[k]) / L for i in range(N) for k in range(i + 1, N)]
        assert result.overlap == pytest.approx(np.mean(pairs), rel=1e-12)


# --------------------------------------------------------------- 5. stopping

@pytest.mark.parametrize("bank_name,estimator,change", [("mixed", "eap", 0.08), ("gpcm", "map", 0.05),
                                                        ("3pl", "eap", 0.1)])
def test_theta_change_stops_at_the_first_small_move(banks, bank_name, estimator, change):
    model = banks[bank_name]
    result = simulate_cat(model, theta=np.random.default_rng(5).normal(size=40), seed=3, estimator=estimator,
                          theta_change=change, se_target=None, min_items=3, max_items=15)
    assert "theta_change" in set(result.stop_reason)
    h = result.theta_history
    for r in range(h.shape[0]):
        L = int(result.n_items[r])
        for n in range(3, L):  # not met before the stop (from min_items on)
            assert abs(h[r, n] - h[r, n - 1]) > change
        if result.stop_reason[r] == "theta_change":
            assert abs(h[r, L] - h[r, L - 1]) <= change and L >= 3
        else:
            assert result.stop_reason[r] == "max_items" and L == 15


SPRT_CASES = [
    # bank, cuts, delta, alpha, beta
    ("mixed", [0.0], 0.2, 0.05, 0.05),
    ("mixed", [-0.8, 0.6], 0.3, 0.1, 0.05),
    ("graded", [0.4], 0.25, 0.05, 0.1),
    ("2pl", [-0.7, 0.7], 0.3, 0.1, 0.1),
]


def log_ratios(items, answered, codes, cuts, delta):
    """log L(cut + delta) - log L(cut - delta) of the answers, for every cut."""
    return np.array([(items.loglik(answered, codes, c + delta) - items.loglik(answered, codes, c - delta))[0]
                     for c in cuts])


@pytest.mark.parametrize("bank_name,cuts,delta,alpha,beta", SPRT_CASES)
def test_sprt_stops_when_every_cut_is_decided_by_the_likelihood_ratio(banks, bank_name, cuts, delta, alpha, beta):
    model = banks[bank_name]
    items = Items(model)
    result = simulate_cat(model, theta=np.random.default_rng(6).normal(size=40), seed=4, cut_scores=cuts,
                          classification="sprt", sprt_delta=delta, sprt_alpha=alpha, sprt_beta=beta,
                          se_target=None, min_items=2, max_items=20)
    upper, lower = math.log((1 - beta) / alpha), math.log(beta / (1 - alpha))
    assert (result.stop_reason == "classification").sum() >= 20
    for r in range(result.n_items.size):
        its, codes = given(result, r)
        L = len(its)
        for n in range(2, L):  # undecided before the stop
            llr = log_ratios(items, its[:n], codes[:n], cuts, delta)
            assert ((llr < upper - 1e-9) & (llr > lower + 1e-9)).any(), (r, n, llr)
        if result.stop_reason[r] == "classification":
            llr = log_ratios(items, its, codes, cuts, delta)
            assert ((llr >= upper - 1e-9) | (llr <= lower + 1e-9)).all(), (r, llr)
            assert result.classification[r] == (llr >= upper - 1e-9).sum()
        else:  # undecided: the band of the final estimate
            assert result.stop_reason[r] == "max_items"
            assert result.classification[r] == (np.asarray(cuts) < result.theta_hat[r]).sum()


@pytest.mark.parametrize("bank_name,cuts,level", [("mixed", [-0.5, 0.7], 0.95), ("gpcm", [0.2], 0.9),
                                                  ("3pl", [-1.0, 1.0], 0.8)])
def test_ci_rule_stops_once_the_interval_excludes_every_cut(banks, bank_name, cuts, level):
    model = banks[bank_name]
    result = simulate_cat(model, theta=np.random.default_rng(7).normal(size=40), seed=5, cut_scores=cuts,
                          ci_level=level, se_target=None, min_items=2, max_items=20)
    z = NormalDist().inv_cdf(0.5 + level / 2)
    c = np.asarray(cuts)
    assert (result.stop_reason == "classification").sum() >= 15
    for r in range(result.n_items.size):
        L = int(result.n_items[r])
        for n in range(2, L + 1):
            t, s = result.theta_history[r, n], result.se_history[r, n]
            inside = ((c >= t - z * s) & (c <= t + z * s)).any()
            if n < L:  # a cut inside the interval at every step before the stop
                assert inside, (r, n)
            elif result.stop_reason[r] == "classification":
                assert not inside
                assert result.classification[r] == (c < t).sum()
            else:  # undecided: the band of the final estimate
                assert result.stop_reason[r] == "max_items" and L == 20
                assert result.classification[r] == (c < t).sum()


@pytest.mark.parametrize("classification", ["ci", "sprt"])
@pytest.mark.parametrize("bank_name", ["mixed", "2pl"])
def test_classification_is_accurate_on_a_long_test(banks, bank_name, classification):
    model = banks[bank_name]
    theta = np.random.default_rng(8).normal(size=300)
    result = simulate_cat(model, theta=theta, seed=6, cut_scores=[0.0], classification=classification,
                          se_target=None, min_items=5, max_items=20)
    accuracy = np.mean(result.classification == (theta > 0))
    assert accuracy > 0.8
    assert result.classification_report["accuracy"] == pytest.approx(accuracy)


# ------------------------------------------------------------- 6. invariance

INVARIANCE_DESIGNS = [
    ({"randomesque": 3, "content": CONTENT_KZ, "max_items": 10}, 130),
    ({"selection": "progressive", "estimator": "wle", "enemies": [[0, 1, 2]], "max_items": 8}, 90),
    ({"exposure": "eligibility", "max_exposure": 0.3, "max_items": 8}, 330),
    ({"exposure": "restricted", "max_exposure": 0.3, "max_items": 8}, 330),
    ({"exposure": "sympson-hetter", "max_exposure": 0.3, "max_items": 8, "calibration_iterations": 2,
      "calibration_examinees": 150}, 90),
]


@pytest.mark.parametrize("rules,n", INVARIANCE_DESIGNS, ids=["kz", "progressive", "eligibility", "restricted",
                                                             "sympson-hetter"])
def test_chunk_size_changes_no_run(mixed, rules, n):
    theta = np.random.default_rng(1).normal(size=n)
    whole = simulate_cat(mixed, theta=theta, seed=11, **rules)
    for chunk in (7, 250):
        chunked = simulate_cat(mixed, theta=theta, seed=11, chunk_size=chunk, **rules)
        np.testing.assert_array_equal(chunked.administered, whole.administered)
        np.testing.assert_array_equal(chunked.responses, whole.responses)
        assert same_bits(chunked.theta_history, whole.theta_history)
        assert same_bits(chunked.se_history, whole.se_history)
        np.testing.assert_array_equal(chunked.stop_reason, whole.stop_reason)


_TESTS = Path(__file__).resolve().parent
_THREADS_SCRIPT = f"""
import hashlib, sys
import numpy as np
sys.path[:0] = [{str(_TESTS)!r}, {str(_TESTS.parent)!r}, {os.path.dirname(os.path.dirname(irt.__file__))!r}]
import korvane_irt as irt
from test_irt_cat_designs import mixed_bank, INVARIANCE_DESIGNS
model = mixed_bank()
for rules, n in INVARIANCE_DESIGNS:
    r = irt.simulate_cat(model, theta=np.random.default_rng(1).normal(size=n), seed=11, **rules)
    h = hashlib.sha256()
    for a in (r.administered, r.responses, r.theta_history, r.se_history, r.exposure):
        h.update(np.ascontiguousarray(a).tobytes())
    print(h.hexdigest())
"""


def test_thread_count_changes_no_bit():
    one = run_with_threads(_THREADS_SCRIPT, 1)
    two = run_with_threads(_THREADS_SCRIPT, 2)
    assert len(one.split()) == len(INVARIANCE_DESIGNS)
    assert one.split() == two.split()  # one digest per design


# ------------------------------------------------------------------ 7. errors

ERROR_CASES = [
    # rules, message
    ({"selction": "kl"}, r"unknown rule 'selction'; did you mean 'selection'"),
    ({"content": {"areas": AREAS[:-1] + ["D"], "targets": TARGETS}},
     r"item area 'D' has no target in content\['targets'\]; give every area a share"),
    ({"content": {"areas": AREAS, "targets": {**TARGETS, "E": 0.1}}}, r"target area 'E' has no items"),
    ({"enemies": [[3]]}, r"enemy group \[3\] needs at least two different items"),
    ({"enemies": [[0, 1], [3, 3]]}, r"needs at least two different items"),
    ({"content": CONTENT_MPI, "selection": "urry"}, r"cannot weight 'urry' \(use content method 'kz'\)"),
    ({"exposure": "sympson-hetter", "randomesque": 3},
     r"randomesque=3 needs exposure='randomesque' \(or no exposure\)"),
]


@pytest.mark.parametrize("rules,message", ERROR_CASES, ids=["rule", "area", "target", "enemy1", "enemy-dup", "mpi",
                                                            "sh-randomesque"])
def test_invalid_designs_raise_parameter_errors_that_say_what_to_change(mixed, rules, message):
    with pytest.raises(irt.ParameterError, match=message):
        simulate_cat(mixed, theta=[0.0], **rules)
    with pytest.raises(irt.ParameterError, match=message):
        CATSession(mixed, **rules)
    with pytest.raises(irt.ParameterError, match=message):
        next_item(mixed, [], [], **rules)


@pytest.mark.parametrize("rules,message", [
    ({"exposure": "sympson-hetter", "max_exposure": 0.2},
     r"needs exposure_parameters, one per item: calibrate them with simulate_cat"),
    ({"exposure": "restricted", "max_exposure": 0.2}, r"needs exposure_rates"),
    ({"exposure": "restricted", "exposure_rates": [0.1] * 40}, r"needs exposure_rates .* and max_exposure"),
    ({"exposure": "eligibility", "max_exposure": 0.2}, r"needs eligibility"),
])
def test_a_session_needs_the_state_of_its_exposure_method(mixed, rules, message):
    session = CATSession(mixed, seed=1, **rules)
    with pytest.raises(irt.ParameterError, match=message):
        session.next()
    with pytest.raises(irt.ParameterError, match=message):
        next_item(mixed, [0], [1], seed=1, **rules)


@pytest.mark.parametrize("n_items", [2, 3])
def test_small_banks_run_without_a_strata_rule(n_items):
    model = irt.IRTModel.from_parameters([1.0, 1.5, 0.7][:n_items], [0.0, 1.0, -1.0][:n_items])
    info = Items(model).info(0.0)
    assert next_item(model, [], []).item == int(np.argmax(info))
    result = simulate_cat(model, theta=[0.0, 1.0], se_target=None)
    assert (result.n_items == n_items).all()
