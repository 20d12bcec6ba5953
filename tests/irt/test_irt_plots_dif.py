"""DIF curves by group: each group's mean item score per matching score, beside the model's expected score."""

import itertools
import math
from fractions import Fraction

import numpy as np
import pytest

mpl = pytest.importorskip("matplotlib")
mpl.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

import korvane_irt as irt  # noqa: E402
from korvane_irt import plotting  # noqa: E402
from korvane_irt.errors import DataWarning  # noqa: E402


def logistic(z):
    return 1.0 / (1.0 + np.exp(-z))


def category_probabilities(family, a, b, c, theta):
    """Textbook P(X = k | theta), theta x K."""
    b = np.atleast_1d(np.asarray(b, dtype=np.float64))
    if family in ("2pl", "3pl"):
        p = c + (1.0 - c) * logistic(a * (theta - b[0]))
        return np.stack([1.0 - p, p], axis=1)
    if family == "graded":
        above = np.column_stack([np.ones_like(theta)] + [logistic(a * (theta - bk)) for bk in b]
                                + [np.zeros_like(theta)])
        return above[:, :-1] - above[:, 1:]
    z = np.concatenate([np.zeros((theta.size, 1)), np.cumsum(a * (theta[:, None] - b[None, :]), axis=1)], axis=1)
    p = np.exp(z)
    return p / p.sum(axis=1, keepdims=True)


ITEMS = [  # family, a, b, c, codes
    ("3pl", 1.3, 0.2, 0.15, (0, 1)),
    ("graded", 1.1, (-0.8, 0.9), 0.0, (1, 2, 3)),
    ("2pl", 0.8, -0.6, 0.0, (0, 1)),
    ("gpcm", 1.5, (0.1, 1.0), 0.0, (0, 1, 2)),
]
NAMES = ["guess", "likert", "plain", "steps"]


@pytest.fixture(scope="module")
def model():
    return irt.IRTModel.from_parameters(
        [i[1] for i in ITEMS], [i[2] for i in ITEMS], guessing=[i[3] for i in ITEMS],
        model=[i[0] for i in ITEMS], categories=[i[4] for i in ITEMS], item_names=NAMES)


def brute_force_conditional(item, matching_items):
    """E(X_item | sum over matching_items = s) by enumerating every response pattern under N(0, 1) abilities."""
    nodes, weights = np.polynomial.hermite_e.hermegauss(120)
    weights = weights / np.sqrt(2.0 * np.pi)
    probs = [category_probabilities(f, a, b, c, nodes) for f, a, b, c, _ in ITEMS]
    top = sum(len(ITEMS[j][4]) - 1 for j in matching_items)
    num, den = np.zeros(top + 1), np.zeros(top + 1)
    for pattern in itertools.product(*[range(len(i[4])) for i in ITEMS]):
        like = np.prod([probs[j][:, k] for j, k in enumerate(pattern)], axis=0)
        p = float(weights @ like)
        s = sum(pattern[j] for j in matching_items)
        num[s] += pattern[item] * p
        den[s] += p
    return num / den


def simulate(model, n, seed):
    return model.simulate(np.random.default_rng(seed).normal(size=n), seed=seed + 1)


@pytest.mark.parametrize("item, matching, anchor, matching_items", [
    ("likert", "total", None, [0, 1, 2, 3]),
    ("likert", "rest", None, [0, 2, 3]),
    ("guess", "total", None, [0, 1, 2, 3]),
    ("steps", "rest", ["guess", "plain"], [0, 2]),
    ("steps", "total", [0, 2], [0, 2, 3]),  # the studied item joins its anchors in the total
])
def test_model_curve_is_the_expected_item_score_given_the_matching_score(model, item, matching, anchor,
                                                                          matching_items):
    data = simulate(model, 200, 3)
    groups = np.arange(200) % 2
    ax = plotting.plot_dif(model, data, groups, item, matching=matching, anchor=anchor)
    curve = ax.get_lines()[0]
    assert curve.get_linestyle() == "--" and curve.get_label() == "model: expected score"
    expected = brute_force_conditional(NAMES.index(item), matching_items)
    np.testing.assert_array_equal(curve.get_xdata(), np.arange(expected.size))
    np.testing.assert_allclose(curve.get_ydata(), expected, rtol=1e-6, atol=1e-9)
    assert ("Total" if matching == "total" else "Rest") in ax.get_xlabel()
    assert ("anchor" in ax.get_xlabel()) == (anchor is not None)


def matching_by_hand(x, cols, top):
    """Score of every person over cols; with skipped items round(sum x full / answered maximum)."""
    out = np.empty(x.shape[0], dtype=np.int64)
    reached = np.zeros(x.shape[0], dtype=bool)
    for i, row in enumerate(x):
        answered = [j for j in cols if row[j] >= 0]
        got = sum(row[j] for j in answered)
        possible = sum(top[j] for j in answered)
        reached[i] = possible > 0
        full = sum(top[j] for j in cols)
        exact = Fraction(int(got) * full, possible) + Fraction(1, 2) if possible else Fraction(0)  # halves up
        out[i] = got if len(answered) == len(cols) else math.floor(exact)
    return out, reached


@pytest.mark.parametrize("matching", ["total", "rest"])
def test_group_means_and_counts_per_matching_score_with_missing_answers(model, matching):
    rng = np.random.default_rng(11)
    codes = simulate(model, 900, 12).astype(np.float64)
    codes[rng.random(codes.shape) < 0.08] = np.nan
    labels = np.array(["girls", "boys", None], dtype=object)[rng.choice(3, 900, p=[0.48, 0.48, 0.04])]
    with pytest.warns(DataWarning, match="no group label"):
        ax = plotting.plot_dif(model, codes, labels, "likert", matching=matching, reference="girls", min_count=4)
    x = np.where(np.isnan(codes), -1, codes - np.array([0, 1, 0, 0])).astype(np.int64)  # category indices
    cols = [0, 1, 2, 3] if matching == "total" else [0, 2, 3]
    score, reached = matching_by_hand(x, cols, [1, 2, 1, 2])
    studied = x[:, 1]
    _, ref_line, foc_line = ax.get_lines()
    bars = sorted(ax.count_axes.patches, key=lambda p: p.get_x())
    n_scores = sum([1, 2, 1, 2][j] for j in cols) + 1
    for g, (label, line) in enumerate((("girls", ref_line), ("boys", foc_line))):
        rows = (labels == label) & reached & (studied >= 0)
        counts = np.array([np.sum(rows & (score == s)) for s in range(n_scores)])
        means = np.array([studied[rows & (score == s)].mean() if c >= 4 else np.nan
                          for s, c in enumerate(counts)])
        np.testing.assert_allclose(line.get_ydata(), means, rtol=1e-12, equal_nan=True)
        assert f"{label} ({'reference' if g == 0 else 'focal'}, {rows.sum()} persons)" == line.get_label()
        # the counts: per score the reference bar left of the focal one
        np.testing.assert_array_equal([p.get_height() for p in bars[g::2]], counts)
    assert ax.count_axes.get_ylim()[1] >= 4 * max(p.get_height() for p in bars)  # bars in the lower quarter
    assert "girls vs boys" in ax.get_title() and "likert" in ax.get_title()


def test_groups_of_unequal_ability_agree_without_dif_and_part_with_it():
    """Rasch items: the total score is sufficient, so without DIF equal scores mean equal item scores."""
    n_items, n = 12, 6000
    b = np.linspace(-1.5, 1.5, n_items)
    model = irt.IRTModel.from_parameters(np.ones(n_items), b)
    rng = np.random.default_rng(30)
    focal = np.arange(n) >= n // 2
    theta = np.where(focal, rng.normal(-1.0, 1.0, n), rng.normal(0.0, 1.0, n))  # impact of one SD

    def gap(shift):
        shifted = np.tile(b, (n, 1))
        shifted[focal, 5] += shift  # item6 harder for the focal group by `shift`
        x = (rng.random((n, n_items)) < logistic(theta[:, None] - shifted)).astype(int)
        ax = plotting.plot_dif(model, x, np.where(focal, "F", "R"), "item6", reference="R", min_count=1)
        _, ref, foc = ax.get_lines()
        ref_n, foc_n = (np.array([p.get_height() for p in sorted(ax.count_axes.patches, key=lambda p: p.get_x())])
                        [g::2] for g in (0, 1))
        w = np.where((ref_n > 0) & (foc_n > 0), ref_n * foc_n / np.maximum(ref_n + foc_n, 1), 0.0)
        d = np.nan_to_num(np.asarray(ref.get_ydata()) - np.asarray(foc.get_ydata()))
        # the weighted difference and its SE from the binomial variances at each score
        p = np.nan_to_num((np.asarray(ref.get_ydata()) * ref_n + np.asarray(foc.get_ydata()) * foc_n)
                          / np.maximum(ref_n + foc_n, 1))
        se = np.sqrt(np.sum(w * w * p * (1 - p) * (1 / np.maximum(ref_n, 1) + 1 / np.maximum(foc_n, 1)))) / w.sum()
        plt.close("all")
        return float(w @ d / w.sum()), float(se)

    null, null_se = gap(0.0)
    assert abs(null) < 3 * null_se
    shifted, shifted_se = gap(0.6)
    assert shifted > 0.08 and shifted > 6 * shifted_se


@pytest.mark.parametrize("kwargs, error, message", [
    ({"matching": "anchor"}, irt.ParameterError, "matching must be"),
    ({"min_count": -1}, irt.ParameterError, "min_count"),
    ({"item": ["likert", "steps"]}, irt.ParameterError, "one item"),
    ({"item": "nine"}, irt.ParameterError, "not an item name"),
    ({"matching": "rest", "anchor": ["steps"]}, irt.ParameterError, "matching score has no item"),
    ({"groups": np.arange(60) % 3}, irt.ParameterError, "two groups"),
    ({"groups": np.zeros(59)}, irt.ParameterError, "59 labels for 60 persons"),
    ({"data": np.zeros((60, 3))}, irt.ResponseError, "3 items .columns. but the model has 4"),
])
def test_refusals_say_what_to_change(model, kwargs, error, message):
    call = {"data": simulate(model, 60, 5), "groups": np.arange(60) % 2, "item": "steps"}
    call.update({k: kwargs.pop(k) for k in ("data", "groups", "item") if k in kwargs})
    with pytest.raises(error, match=message):
        plotting.plot_dif(model, call["data"], call["groups"], call["item"], **kwargs)


def test_a_matching_score_too_long_to_draw_is_refused_before_any_work():
    many = irt.IRTModel.from_parameters(np.ones(700), [(-1.0, 0.0, 1.0)] * 700, model="graded")
    data = np.zeros((4, 700), dtype=int)
    with pytest.raises(irt.ParameterError, match="runs to 2,100 points.*anchor="):
        plotting.plot_dif(many, data, [0, 0, 1, 1], 0)
    # matched on a few anchors the same item is drawn
    ax = plotting.plot_dif(many, data, [0, 0, 1, 1], 0, anchor=[1, 2, 3], min_count=1)
    assert ax.get_lines()[0].get_xdata().size == 13  # total over 4 items of 3 points: 0..12
