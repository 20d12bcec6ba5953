"""The operational adaptive step: korvane_irt.next_item and korvane_irt.CATSession.

Every estimate and selection criterion is checked against a direct NumPy
computation written here from the item formulas (2PL, 3PL, graded, GPCM), not
from the package's tables.
"""

import json
import math
from statistics import NormalDist

import numpy as np
import pytest

import korvane_irt as irt
from korvane_irt import CATSession, NextItem, next_item

# family, a, b (or thresholds), c, response codes
ITEMS = [
    ("2pl", 1.2, 0.3, 0.0, (0, 1)),
    ("3pl", 0.8, -0.5, 0.2, (0, 1)),
    ("graded", 1.5, (-1.0, 0.5), 0.0, (1, 2, 3)),
    ("gpcm", 1.0, (-0.5, 0.2, 1.0), 0.0, (0, 1, 2, 3)),
    ("3pl", 1.6, 1.0, 0.15, (0, 1)),
    ("graded", 0.9, (-0.3, 0.4), 0.0, (0, 1, 2)),
    ("2pl", 0.7, -1.4, 0.0, (0, 1)),
    ("gpcm", 1.3, (0.4, 1.1), 0.0, (0, 1, 2)),
]
GRID = np.linspace(-5.0, 5.0, 81)


def build(items):
    return irt.IRTModel.from_parameters(
        discrimination=[it[1] for it in items], difficulty=[it[2] for it in items],
        guessing=[it[3] for it in items], model=[it[0] for it in items], categories=[it[4] for it in items])


@pytest.fixture(scope="module")
def model():
    return build(ITEMS)


@pytest.fixture(scope="module")
def big_model():
    rng = np.random.default_rng(4)
    items = []
    for j in range(24):
        fam = ("2pl", "3pl", "graded", "gpcm")[j % 4]
        a = float(rng.uniform(0.7, 2.0))
        if fam in ("2pl", "3pl"):
            items.append((fam, a, float(rng.normal()), 0.2 if fam == "3pl" else 0.0, (0, 1)))
        else:
            b = tuple(sorted(float(x) for x in rng.normal(0, 1, 2 + j % 2)))
            items.append((fam, a, b, 0.0, tuple(range(len(b) + 1))))
    return build(items), items


# ------------------------------------------------------------ direct formulas

def probs(item, theta):
    """(T, K) category probabilities of one item, from its IRT formula."""
    fam, a, b, c, _ = item
    theta = np.atleast_1d(np.asarray(theta, dtype=float))

    def sig(z):
        return 1.0 / (1.0 + np.exp(-z))

    if fam in ("2pl", "3pl"):
        p = c + (1 - c) * sig(a * (theta - b))
        return np.stack([1 - p, p], axis=1)
    b = np.asarray(b)
    if fam == "graded":
        star = np.concatenate([np.ones((theta.size, 1)), sig(a * (theta[:, None] - b[None, :])),
                               np.zeros((theta.size, 1))], axis=1)
        return star[:, :-1] - star[:, 1:]
    z = np.concatenate([np.zeros((theta.size, 1)), np.cumsum(a * (theta[:, None] - b[None, :]), axis=1)], axis=1)
    e = np.exp(z - z.max(axis=1, keepdims=True))
    return e / e.sum(axis=1, keepdims=True)


def info(item, theta, h=1e-5):
    theta = np.atleast_1d(np.asarray(theta, dtype=float))
    p = probs(item, theta)
    dp = (probs(item, theta + h) - probs(item, theta - h)) / (2 * h)
    return (dp * dp / p).sum(axis=1)


def loglik(items, answered, codes, theta):
    out = np.zeros(np.size(theta))
    for j, x in zip(answered, codes):
        out += np.log(probs(items[j], theta)[:, items[j][4].index(x)])
    return out


def posterior(items, answered, codes):
    w = np.exp(loglik(items, answered, codes, GRID) - 0.5 * GRID ** 2)
    return w / w.sum()


def argmax_fine(objective):
    t = np.linspace(-5.0, 5.0, 200_001)
    return t[np.argmax(objective(t))]


def test_the_direct_formulas_are_the_models(model):
    theta = np.array([-2.0, -0.3, 0.0, 1.7])
    P = model._as_bank().category_probabilities(theta)
    for j, item in enumerate(ITEMS):
        k = len(item[4])
        np.testing.assert_allclose(P[:, j, :k], probs(item, theta), rtol=1e-12, atol=1e-14)
        np.testing.assert_allclose(model._as_bank().information(theta)[:, j], info(item, theta), rtol=1e-7)


# ------------------------------------------------------------------ estimators

STATES = [  # (items answered, their codes)
    ([0, 2], [1, 2]),
    ([1, 3, 5], [0, 3, 1]),
    ([2, 3, 6, 7], [3, 1, 1, 0]),
    ([0, 1, 4], [1, 0, 1]),
]


@pytest.mark.parametrize("answered,codes", STATES)
def test_eap_is_the_posterior_mean_and_sd_on_the_grid(model, answered, codes):
    w = posterior(ITEMS, answered, codes)
    step = next_item(model, answered, codes)
    mean = float(w @ GRID)
    assert step.theta == pytest.approx(mean, abs=1e-12)
    assert step.se == pytest.approx(math.sqrt(w @ GRID ** 2 - mean ** 2), abs=1e-12)


@pytest.mark.parametrize("answered,codes", STATES)
@pytest.mark.parametrize("estimator", ["map", "ml", "wle"])
def test_modes_are_the_maxima_of_their_objectives(model, answered, codes, estimator):
    def test_info(t):
        return sum(info(ITEMS[j], t) for j in answered)

    objective = {
        "map": lambda t: loglik(ITEMS, answered, codes, t) - 0.5 * t * t,
        "ml": lambda t: loglik(ITEMS, answered, codes, t),
        "wle": lambda t: loglik(ITEMS, answered, codes, t) + 0.5 * np.log(test_info(t)),
    }[estimator]
    best = argmax_fine(objective)
    step = next_item(model, answered, codes, estimator=estimator)
    assert step.theta == pytest.approx(best, abs=2e-4)
    expected_se = 1 / math.sqrt(test_info(step.theta)[0] + (1.0 if estimator == "map" else 0.0))
    assert step.se == pytest.approx(expected_se, rel=1e-6)


@pytest.mark.parametrize("answered,codes,rules,theta,se", [
    # no finite ML: a step of ml_step per item from start_theta, within [-5, 5]
    ([0, 1, 4], [1, 1, 1], {}, 3.0, math.inf),
    ([0, 2], [0, 1], {"ml_step": 0.7, "start_theta": 0.5}, 0.5 - 1.4, math.inf),
    ([0, 1, 4, 6, 2, 3], [1, 1, 1, 1, 3, 3], {}, 5.0, math.inf),
    ([], [], {"start_theta": -0.4}, -0.4, math.inf),
])
def test_ml_step_rule_for_patterns_without_a_finite_maximum(model, answered, codes, rules, theta, se):
    step = next_item(model, answered, codes, estimator="ml", **rules)
    assert (step.theta, step.se) == (pytest.approx(theta, abs=1e-12), se)


@pytest.mark.parametrize("estimator,theta,se", [("eap", 0.0, 1.0), ("map", 0.0, 1.0), ("ml", 0.0, math.inf),
                                                ("wle", 0.0, math.inf)])
def test_before_any_answer(model, estimator, theta, se):
    step = next_item(model, estimator=estimator)
    assert step.theta == pytest.approx(theta, abs=1e-9)
    assert step.se == pytest.approx(se, rel=1e-3)
    assert step.n_answered == 0 and not step.stop


def test_wle_is_finite_for_an_all_correct_pattern(model):
    answered, codes = [0, 1, 4], [1, 1, 1]
    step = next_item(model, answered, codes, estimator="wle")
    best = argmax_fine(lambda t: loglik(ITEMS, answered, codes, t)
                       + 0.5 * np.log(sum(info(ITEMS[j], t) for j in answered)))
    assert -5 < best < 5 and step.theta == pytest.approx(best, abs=2e-4)


# ------------------------------------------------------------------ selection

def urry_location(item):
    if len(item[4]) == 2:
        return item[2]
    t = np.linspace(-10, 10, 200_001)
    expected = probs(item, t) @ np.arange(len(item[4]))  # increasing in theta
    return float(np.interp((len(item[4]) - 1) / 2, expected, t))


def kl_divergence(item, est, theta):
    p0 = probs(item, est)[0]
    return (p0 * (np.log(p0) - np.log(probs(item, theta)))).sum(axis=1)


def direct_criteria(selection, answered, codes, est, rules):
    w = posterior(ITEMS, answered, codes)
    out = np.full(len(ITEMS), np.nan)
    for j, item in enumerate(ITEMS):
        if j in answered:
            continue
        if selection == "mfi":
            out[j] = info(item, est)[0]
        elif selection == "urry":
            out[j] = abs(est - urry_location(item))
        elif selection == "kl":
            delta = rules.get("kl_width", 3.0) / math.sqrt(max(len(answered), 1))
            t = np.linspace(est - delta, est + delta, 4001)
            out[j] = kl_divergence(item, est, t).mean() * 2 * delta
        elif selection == "klp":
            out[j] = w @ kl_divergence(item, est, GRID)
        elif selection == "mlwi":
            lw = np.exp(loglik(ITEMS, answered, codes, GRID))
            out[j] = (lw / lw.sum()) @ info(item, GRID)
        elif selection == "mpwi":
            out[j] = w @ info(item, GRID)
        else:
            P = probs(item, GRID)  # (Q, K)
            total = 0.0
            for k in range(P.shape[1]):
                pred = w @ P[:, k]
                after = w * P[:, k] / pred
                mean = after @ GRID
                if selection == "mei":
                    total += pred * info(item, mean)[0]
                else:
                    total += pred * (after @ GRID ** 2 - mean ** 2)
            out[j] = total
    return out


SELECTION_CASES = [
    # selection, rules, tolerance of the criterion values
    ("mfi", {}, 1e-7),
    ("mfi", {"estimator": "ml"}, 1e-7),
    ("urry", {}, 1e-4),
    ("urry", {"estimator": "map"}, 1e-4),
    ("kl", {}, 5e-3),  # a 31-point trapezoid rule against a 4001-point one
    ("kl", {"kl_width": 1.0, "estimator": "wle"}, 5e-3),
    ("klp", {}, 1e-7),
    ("mlwi", {}, 1e-7),
    ("mpwi", {}, 1e-7),
    ("mei", {}, 1e-6),
    ("mepv", {}, 1e-9),
]


@pytest.mark.parametrize("answered,codes", STATES[:3] + [([], [])])
@pytest.mark.parametrize("selection,rules,tol", SELECTION_CASES)
def test_criteria_equal_a_direct_computation(model, answered, codes, selection, rules, tol):
    step = next_item(model, answered, codes, selection=selection, **rules)
    expected = direct_criteria(selection, answered, codes, step.theta, rules)
    assert np.array_equal(np.isnan(step.criteria), np.isnan(expected))
    ok = ~np.isnan(expected)
    np.testing.assert_allclose(step.criteria[ok], expected[ok], rtol=tol, atol=tol * 1e-2)
    best = np.nanargmin(expected) if selection in ("urry", "mepv") else np.nanargmax(expected)
    assert step.item == best and step.name == model.item_names[best]
    assert step.criterion == step.criteria[step.item]


def test_random_selection_draws_available_items_reproducibly(model):
    answered, codes = [0, 2, 5], [1, 3, 0]
    picks = [next_item(model, answered, codes, selection="random", seed=s).item for s in range(60)]
    assert set(picks) == set(range(len(ITEMS))) - set(answered)
    again = [next_item(model, answered, codes, selection="random", seed=s).item for s in range(60)]
    assert picks == again
    step = next_item(model, answered, codes, selection="random", seed=1)
    assert step.criterion is None and np.isnan(step.criteria).all()


@pytest.mark.parametrize("selection", ["mfi", "mepv", "urry"])
def test_randomesque_draws_among_the_n_best(model, selection):
    answered, codes = [1, 3], [1, 2]
    plain = next_item(model, answered, codes, selection=selection)
    order = np.argsort(plain.criteria if selection in ("urry", "mepv") else -plain.criteria)
    best3 = set(order[:3].tolist())
    picks = [next_item(model, answered, codes, selection=selection, randomesque=3, seed=s).item for s in range(40)]
    assert set(picks) == best3
    assert picks == [next_item(model, answered, codes, selection=selection, randomesque=3, seed=s).item
                     for s in range(40)]


def test_items_by_name_and_by_position_are_one_test(model):
    by_pos = next_item(model, [3, 0], [2, 1], selection="klp")
    by_name = next_item(model, ["item4", "item1"], [2, 1], selection="klp")
    assert (by_pos.item, by_pos.theta, by_pos.se) == (by_name.item, by_name.theta, by_name.se)


def test_numpy_inputs_and_integral_float_codes_are_the_same_answers(model):
    plain = next_item(model, [3, 2], [2, 1], estimator="map")
    arrays = next_item(model, np.array([3, 2]), np.array([2.0, 1.0]), estimator="map")
    assert (plain.item, plain.theta, plain.se) == (arrays.item, arrays.theta, arrays.se)


def test_dichotomous_model_without_a_bank():
    two = irt.IRTModel.from_parameters([1.0, 1.6, 0.7, 1.2], [-1.0, 0.2, 0.9, 1.5])
    items = [("2pl", a, b, 0.0, (0, 1)) for a, b in zip([1.0, 1.6, 0.7, 1.2], [-1.0, 0.2, 0.9, 1.5])]
    step = next_item(two, [1], [1], selection="mfi")
    expected = [info(items[j], step.theta)[0] if j != 1 else np.nan for j in range(4)]
    np.testing.assert_allclose(step.criteria, expected, rtol=1e-7)
    ml = next_item(two, [0, 1, 2], [1, 1, 0], estimator="ml")
    assert ml.theta == pytest.approx(argmax_fine(lambda t: loglik(items, [0, 1, 2], [1, 1, 0], t)), abs=2e-4)


# ------------------------------------------------------------------ stopping

Z95 = NormalDist().inv_cdf(0.975)

STOP_CASES = [
    # rules, answered, codes -> stop, rule, classification
    ({"max_items": 3}, [0, 1, 2], [1, 1, 2], True, "max_items", None),
    ({"max_items": 4}, [0, 1, 2], [1, 1, 2], False, None, None),
    ({"se_target": 0.8}, [0, 2, 3], [1, 2, 1], True, "se_target", None),
    ({"se_target": 0.8, "min_items": 4}, [0, 2, 3], [1, 2, 1], False, None, None),
    ({"se_target": 0.1}, [0, 2, 3], [1, 2, 1], False, None, None),
    ({}, list(range(8)), [1, 1, 3, 3, 1, 2, 1, 2], True, "bank", None),
    ({"cut_scores": -1.5}, [0, 2, 3, 7], [1, 3, 3, 2], True, "classification", 1),
    ({"cut_scores": [-2.0, 3.5]}, [0, 2, 3, 7], [1, 3, 3, 2], True, "classification", 1),
    ({"cut_scores": [-1.5], "min_items": 5}, [0, 2, 3, 7], [1, 3, 3, 2], False, None, None),
    ({"cut_scores": [0.0, 0.5]}, [0, 2, 3, 7], [1, 3, 3, 2], False, None, None),
    ({"cut_scores": [2.8]}, [0, 2, 3, 7], [1, 3, 3, 2], False, None, None),  # just inside the upper end
    ({"cut_scores": [3.0]}, [0, 2, 3, 7], [1, 3, 3, 2], True, "classification", 0),  # just beyond it
    ({"cut_scores": [1.5, 2.0], "ci_level": 0.5}, [0, 1, 3, 5], [0, 0, 0, 0], True, "classification", 0),
    ({"cut_scores": [1.5, 2.0], "estimator": "ml"}, [0, 1, 3, 5], [0, 0, 0, 0], False, None, None),
]


@pytest.mark.parametrize("rules,answered,codes,stop,rule,band", STOP_CASES)
def test_stopping_rules(model, rules, answered, codes, stop, rule, band):
    step = next_item(model, answered, codes, **rules)
    assert (step.stop, step.rule, step.classification) == (stop, rule, band)
    assert (step.item is None) == stop and (step.reason != "") == stop
    if rule == "classification":
        cuts = np.atleast_1d(rules["cut_scores"])
        z = NormalDist().inv_cdf(0.5 + rules.get("ci_level", 0.95) / 2)
        lo, hi = step.theta - z * step.se, step.theta + z * step.se
        assert not ((cuts >= lo) & (cuts <= hi)).any()
        assert band == (cuts < step.theta).sum()
        assert "interval" in step.reason
    if rule == "se_target":
        assert step.se <= rules["se_target"] and "SE" in step.reason
    if stop:
        assert "stop" in repr(step)


def test_classification_continues_while_a_cut_is_inside_the_interval(model):
    step = next_item(model, [0, 2, 3, 7], [1, 3, 3, 2], cut_scores=[0.0, 0.5])
    assert not step.stop and step.theta - Z95 * step.se < 0.5 < step.theta + Z95 * step.se
    narrower = next_item(model, [0, 2, 3, 7], [1, 3, 3, 2], cut_scores=[0.0, 0.5], ci_level=0.5)
    assert narrower.rule == "classification" and narrower.classification == 2


# ------------------------------------------------------------------- session

def simulate_run(model_items, session, true_theta, rng, answers):
    """Answer the session's items by drawing from the direct formulas; record the answers."""
    while True:
        step = session.next()
        if step.stop:
            return step
        key = step.item
        if key not in answers:
            p = probs(model_items[key], true_theta)[0]
            answers[key] = model_items[key][4][int(rng.choice(p.size, p=p))]
        session.answer(step.item, answers[key])


@pytest.mark.parametrize("rules", [
    {"selection": "mfi", "randomesque": 3, "se_target": 0.45, "max_items": 14},
    {"selection": "kl", "estimator": "ml", "max_items": 10},
    {"selection": "mepv", "estimator": "wle", "randomesque": 2, "max_items": 12},
    {"selection": "random", "estimator": "map", "cut_scores": [-0.5, 0.8], "min_items": 3, "max_items": 15},
    {"selection": "urry", "max_items": 9},
])
def test_session_replays_exactly_after_a_json_round_trip(big_model, rules):
    model, items = big_model
    answers: dict = {}
    whole = CATSession(model, seed=2024, **rules)
    end = simulate_run(items, whole, 0.6, np.random.default_rng(1), answers)
    first = CATSession(model, seed=2024, **rules)
    for j in whole.administered[:4]:
        first.answer(j, answers[j])
    text = first.to_json()
    restored = CATSession.from_json(text, model)
    assert restored.to_json() == text
    end2 = simulate_run(items, restored, 0.6, np.random.default_rng(1), answers)
    assert restored.administered == whole.administered
    assert restored.responses == whole.responses
    assert restored.theta_history == whole.theta_history
    assert restored.se_history == whole.se_history
    assert (end2.theta, end2.se, end2.rule) == (end.theta, end.se, end.rule)
    assert restored.to_json() == whole.to_json()
    # the session is next_item on its answers
    stateless = next_item(model, whole.administered, whole.responses, **whole.rules)
    assert (stateless.item, stateless.theta, stateless.se, stateless.rule) == (end.item, end.theta, end.se, end.rule)


def test_session_state_and_json_content(model):
    session = CATSession(model, selection="mpwi", estimator="ml", seed=7, cut_scores=[0.25])
    first = session.next()
    assert session.next() is first  # the same step until an answer
    session.answer(first.item, model._as_bank().labels[first.item][-1])
    session.answer("item3", 2)
    state = json.loads(session.to_json())
    assert state["administered"] == [first.item, 2] == session.administered
    assert state["responses"] == session.responses
    assert state["rules"]["seed"] == 7 and state["rules"]["cut_scores"] == [0.25]
    assert len(session.theta_history) == 2
    # an all-highest pattern under ML has no SE yet: stored without breaking strict JSON
    assert session.se_history[0] == math.inf and state["se_history"][0] == "inf"
    assert CATSession.from_json(session.to_json(), model).se_history[0] == math.inf
    assert session.theta_history[-1] == next_item(model, session.administered, session.responses,
                                                  **session.rules).theta


def test_session_without_a_seed_keeps_the_one_it_drew(model):
    session = CATSession(model, selection="random")
    seed = session.rules["seed"]
    assert isinstance(seed, int)
    restored = CATSession.from_json(session.to_json(), model)
    assert restored.rules["seed"] == seed and restored.next().item == session.next().item


@pytest.mark.parametrize("change,message", [
    (lambda s: s.replace('"version": 1', '"version": 99'), "version"),
    (lambda s: s.replace('"format"', '"fmt"'), "not a saved CATSession"),
    (lambda s: s[:-5], "not JSON"),
    (lambda s: s.replace('"responses": [1, 2]', '"responses": [1, 7]'), "no response code 7"),
    (lambda s: s.replace('"se_history"', '"se_hist"'), "lacks se_history"),
])
def test_damaged_session_json(model, change, message):
    session = CATSession(model, seed=1)
    session.answer(0, 1)
    session.answer(2, 2)
    with pytest.raises((irt.ParameterError, irt.ResponseError), match=message):
        CATSession.from_json(change(session.to_json()), model)


def test_session_json_refuses_another_model(model):
    session = CATSession(model, seed=1)
    session.answer(0, 1)
    other = build([ITEMS[0][:1] + (1.25,) + ITEMS[0][2:]] + ITEMS[1:])
    with pytest.raises(irt.ParameterError, match="another model"):
        CATSession.from_json(session.to_json(), other)


def saved_session(model, answers, **rules):
    """A session with these (item, code) answers, as the dict of its JSON."""
    session = CATSession(model, **{"seed": 11, **rules})
    for j, x in answers:
        session.answer(j, x)
    return json.loads(session.to_json())


def forge(state, **changes):
    out = json.loads(json.dumps(state))
    for key, value in changes.items():
        if key.startswith("rules_"):
            out["rules"][key[6:]] = value
        else:
            out[key] = value
    return json.dumps(out)


ANSWERS = [(0, 1), (2, 3), (3, 0)]


@pytest.mark.parametrize("rules,changes,message", [
    ({}, {"rules_seed": None}, "seed None"),
    ({}, {"rules_seed": 11.0}, "seed 11.0"),
    ({}, {"rules_seed": "11"}, "seed '11'"),
    ({}, {"rules_seed": True}, "seed True"),
    ({}, {"rules_model": "2pl"}, "unknown rule 'model'"),
    ({}, {"rules_selction": "kl"}, "did you mean 'selection'"),
    # histories that are not the answers' own: one estimate or SE moved, even slightly
    ({}, {"theta_history": "shift_theta"}, "theta_history holds .* after answer 2"),
    ({}, {"se_history": "shift_se"}, "se_history holds .* after answer 3"),
    ({}, {"se_history": [0.1, 0.1, 0.1]}, "se_history holds 0.1 after answer 1"),
    ({}, {"theta_history": [10 ** 400, 0.0, 0.0]}, "too large"),
    # answers the session would not have taken
    ({"enemies": [[0, 3]]}, {"administered": [0, 2, 3], "responses": [1, 3, 0]}, "answer 3 .* enemies"),
    ({"max_items": 2}, {"administered": [0, 2, 3], "responses": [1, 3, 0]}, "answer 3 .* has stopped"),
    ({"se_target": 5.0}, {"administered": [0], "responses": [1], "theta_history": [0.0], "se_history": [1.0]},
     "answer 1 .* has stopped .* se_target"),
    ({}, {"administered": ["item1", 2, 3]}, "names item 'item1'"),
    ({}, {"administered": [0, 2]}, "2 items but 3 responses"),
    ({}, {"administered": {"0": 1}}, "'administered' is not a list"),
    # content areas named by lists (what a JSON array gives) are refused, not a TypeError
    ({"content": {"areas": ["a", "b"] * 4, "targets": {"a": 0.5, "b": 0.5}}},
     {"rules_content": {"areas": [["a"], ["b"]] * 4, "targets": [[["a"], 0.5], [["b"], 0.5]], "method": "kz"}},
     r"area label \['a'\]"),
])
def test_restored_sessions_are_checked_not_trusted(model, rules, changes, message):
    answers = ANSWERS[:2] if rules.get("max_items") == 2 or rules.get("enemies") else ANSWERS
    if rules.get("se_target"):
        answers = []
    state = saved_session(model, answers, **rules)
    if "administered" in changes and rules.get("se_target") is None and rules:
        # the forged answers need histories of their length to get as far as the answers
        changes.setdefault("theta_history", state["theta_history"] + [0.0])
        changes.setdefault("se_history", state["se_history"] + [1.0])
    if changes.get("theta_history") == "shift_theta":
        changes["theta_history"] = list(state["theta_history"])
        changes["theta_history"][1] += 1e-6
    if changes.get("se_history") == "shift_se":
        changes["se_history"] = list(state["se_history"])
        changes["se_history"][2] *= 0.9
    with pytest.raises(irt.ParameterError, match=message):
        CATSession.from_json(forge(state, **changes), model)


def test_a_restored_session_is_the_saved_one(model):
    rules = dict(enemies=[[0, 3]], content={"areas": [1, 2] * 4, "targets": {1: 0.5, 2: 0.5}}, max_items=4)
    state = saved_session(model, [(0, 1), (2, 3), (4, 1)], **rules)
    restored = CATSession.from_json(json.dumps(state), model)
    assert json.loads(restored.to_json()) == state
    # the enemy set holds in the restored session too
    with pytest.raises(irt.ResponseError, match="enemies"):
        restored.answer(3, 1)
    restored.answer(1, 0)
    assert restored.next().stop and restored.next().rule == "max_items"


def test_answers_after_the_stop_are_refused(model):
    session = CATSession(model, seed=2, max_items=2)
    for _ in range(2):
        step = session.next()
        session.answer(step.item, model._as_bank().labels[step.item][0])
    before = session.to_json()
    assert session.next().stop
    with pytest.raises(irt.ResponseError, match=r"test has stopped \(max_items 2 reached\)"):
        session.answer(next(j for j in range(8) if j not in session.administered), 1)
    assert session.to_json() == before


def test_next_item_refuses_answers_that_break_an_enemy_set(model):
    with pytest.raises(irt.ResponseError, match="items item1 and item4 are enemies"):
        next_item(model, [0, 2, 3], [1, 1, 0], enemies=[[0, 3], [1, 5]])
    # one item of each group is fine
    assert next_item(model, [0, 1], [1, 0], enemies=[[0, 3], [1, 5]]).item not in (3, 5)


@pytest.mark.parametrize("rules", [
    {"selection": "progressive", "seed": 4},
    {"selection": "a-stratified", "strata": 2},
    {"content": {"areas": [0, 1] * 4, "targets": {0: 0.7, 1: 0.3}, "method": "mpi"}},
    {},
], ids=["progressive", "a-stratified", "mpi", "mfi"])
def test_a_max_items_beyond_the_bank_is_the_bank_size(model, rules):
    # The rules that use max_items (stages, the progressive weight, the quotas) see the bank size, as
    # simulate_cat does, and the kernel's buffers are sized by the bank, not by 10**9.
    for answered, codes in [([], []), ([0, 2], [1, 3]), ([0, 1, 2, 3, 4, 5, 6], [1, 0, 2, 0, 1, 0, 1])]:
        huge = next_item(model, answered, codes, max_items=10 ** 9, **rules)
        bank = next_item(model, answered, codes, max_items=8, **rules)
        assert (huge.item, huge.theta, huge.se, huge.stop) == (bank.item, bank.theta, bank.se, bank.stop)
    everything = next_item(model, list(range(8)), [1, 0, 2, 0, 1, 0, 1, 2], max_items=10 ** 9, **rules)
    assert everything.stop and everything.rule == "bank"
    session = CATSession(model, max_items=10 ** 9, **rules)
    assert session.next().item == next_item(model, max_items=8, **{"seed": session.rules["seed"], **rules}).item


def json_paths(node, prefix=()):
    """Every key path of a JSON document."""
    items = node.items() if isinstance(node, dict) else enumerate(node) if isinstance(node, list) else ()
    for key, value in items:
        yield prefix + (key,)
        yield from json_paths(value, prefix + (key,))


def test_every_tampered_field_of_a_saved_session_is_refused_or_restored_faithfully(model):
    # Each field of a saved session (with content areas, enemies and cut scores), replaced by values of the
    # wrong kind or size: from_json refuses with the package's own exceptions and a short message, or
    # restores a session that is its own saved text again (a field the rules allow to differ).
    rules = dict(seed=3, max_items=6, enemies=[[0, 5]], cut_scores=[0.0],
                 content={"areas": list("abababab"), "targets": {"a": 0.5, "b": 0.5}})
    state = saved_session(model, [(1, 0), (2, 2), (3, 1)], **rules)
    odd = [None, True, -1, 2 ** 70, 10 ** 400, 1e308, "x", "inf", "a" * 10_000, [], {}, [[1]], {"a": 1}]
    for path in json_paths(state):
        for value in odd:
            tampered = json.loads(json.dumps(state))
            node = tampered
            for key in path[:-1]:
                node = node[key]
            node[path[-1]] = value
            try:
                restored = CATSession.from_json(json.dumps(tampered), model)
            except (irt.ParameterError, irt.ResponseError) as exc:
                assert len(str(exc)) < 400, (path, value, str(exc)[:200])
            else:
                assert json.loads(restored.to_json()) == json.loads(CATSession.from_json(
                    restored.to_json(), model).to_json())
                assert restored.administered == state["administered"], path


BIG = 10 ** 5000


@pytest.mark.parametrize("call", [
    lambda m, v: next_item(m, [v], [1]),
    lambda m, v: next_item(m, [0], [v]),
    lambda m, v: next_item(m, max_items=v),
    lambda m, v: next_item(m, n_quad=v),
    lambda m, v: next_item(m, selection=v),
    lambda m, v: next_item(m, cut_scores=[v]),
    lambda m, v: next_item(m, kl_width=v),
    lambda m, v: next_item(m, enemies=[[0, v]]),
    lambda m, v: next_item(m, content={"areas": v, "targets": {"a": 1.0}}),
    lambda m, v: next_item(m, content={"areas": ["a"] * 8, "targets": {"a": v}}),
    lambda m, v: CATSession(m, seed=v),
    lambda m, v: irt.simulate_cat(m, grid=[0.0], seed=v),
    lambda m, v: irt.simulate_cat(m, grid=[0.0], fading=v),
    lambda m, v: irt.simulate_cat(m, grid=[0.0], replications=v),
    lambda m, v: irt.simulate_cat(m, grid=[0.0], chunk_size=v),
    lambda m, v: irt.simulate_cat(m, theta=[0.0, 1.0], bins=v),
    lambda m, v: irt.simulate_cat(m, grid=[0.0], calibration_examinees=v, exposure="sympson-hetter"),
])
@pytest.mark.parametrize("value", [BIG, -BIG, "a" * 100_000, [BIG]], ids=["huge", "-huge", "long", "list"])
def test_huge_and_long_values_are_refused_in_a_short_message(model, call, value):
    with pytest.raises((irt.ParameterError, irt.ResponseError)) as caught:
        call(model, value)
    assert len(str(caught.value)) < 300


# -------------------------------------------------------------------- errors

ERRORS = [
    # items, responses, rules, error, message
    ([], [], {"selection": "maxinfo"}, irt.ParameterError, "unknown selection 'maxinfo'"),
    ([], [], {"estimator": "mle"}, irt.ParameterError, "unknown estimator 'mle'"),
    ([], [], {"se_traget": 0.3}, irt.ParameterError, "did you mean 'se_target'"),
    ([], [], {"randomesque": 0}, irt.ParameterError, "randomesque"),
    ([], [], {"max_items": 2, "min_items": 5}, irt.ParameterError, "below min_items"),
    ([], [], {"ci_level": 1.0}, irt.ParameterError, "ci_level"),
    ([], [], {"ci_level": 1 - 1e-16}, irt.ParameterError, "too close to 1"),
    ([], [], {"cut_scores": [0.0, float("nan")]}, irt.ParameterError, "cut score"),
    ([], [], {"cut_scores": [[-0.5, 0.5]]}, irt.ParameterError, r"1-D sequence .* shape \(1, 2\)"),
    ([], [], {"cut_scores": [[-0.5], [0.5, 1.0]]}, irt.ParameterError, "nested sequences"),
    ([], [], {"cut_scores": [0.5, -0.2, 0.5]}, irt.ParameterError, "gives 0.5 twice"),
    ([], [], {"cut_scores": [-1.7976931348623157e308, 1.7976931348623157e308]}, irt.ParameterError,
     "within ±1000"),
    ([], [], {"cut_scores": "0.5"}, irt.ParameterError, "cut_scores must be a number"),
    ([], [], {"seed": -1}, irt.ParameterError, "seed"),
    ([], [], {"se_target": 0}, irt.ParameterError, "se_target must be positive"),
    ([0, 0], [1, 0], {}, irt.ResponseError, "item1 is answered twice"),
    ([0, "item1"], [1, 0], {}, irt.ResponseError, "item1 is answered twice"),
    ([2], [0], {}, irt.ResponseError, "item3 has no response code 0; its codes are 1, 2, 3"),
    ([0], [2], {}, irt.ResponseError, "no response code 2"),
    ([0], ["1"], {}, irt.ResponseError, "no response code '1'"),
    ([8], [1], {}, irt.ResponseError, "unknown item 8"),
    (["item99"], [1], {}, irt.ResponseError, "unknown item 'item99'"),
    ([1.0], [1], {}, irt.ResponseError, "by position"),
    ([0, 1], [1], {}, irt.ResponseError, "2 items but 1 responses"),
    ("item1", [1], {}, irt.ResponseError, "items must be a sequence"),
    ([0], 1, {}, irt.ResponseError, "responses must be a sequence"),
]


@pytest.mark.parametrize("items,responses,rules,error,message", ERRORS)
def test_errors_are_the_packages_own(model, items, responses, rules, error, message):
    with pytest.raises(error, match=message):
        next_item(model, items, responses, **rules)
    if error is irt.ParameterError:
        with pytest.raises(error, match=message):
            CATSession(model, **rules)


@pytest.mark.parametrize("item,response,message", [
    (0, 1, "item1 is already answered"),
    ("item1", 0, "item1 is already answered"),
    (3, 4, "item4 has no response code 4"),
    (-1, 1, "unknown item -1"),
])
def test_session_answer_errors_leave_the_session_unchanged(model, item, response, message):
    session = CATSession(model, seed=3)
    session.answer(0, 1)
    before = session.to_json()
    with pytest.raises(irt.ResponseError, match=message):
        session.answer(item, response)
    assert session.to_json() == before


def test_model_must_be_an_irt_model():
    with pytest.raises(irt.InputTypeError, match="IRTModel"):
        next_item({"a": [1.0]}, [], [])


def test_next_item_repr_is_readable(model):
    step = next_item(model, [0], [1])
    assert isinstance(step, NextItem)
    text = repr(step)
    assert text.startswith(f"NextItem(item={step.item} '{step.name}'") and "theta=" in text and "se=" in text
