"""Persons and items on one ability scale: the test characteristic curve and the Wright map, by what they draw."""

import numpy as np
import pytest

mpl = pytest.importorskip("matplotlib")
mpl.use("Agg")

import korvane_irt as irt  # noqa: E402
from korvane_irt import plotting  # noqa: E402


def logistic(z):
    return 1.0 / (1.0 + np.exp(-z))


def expected_item_score(family, a, b, c, theta):
    """Textbook expected score (category index 0..K-1) of one item at every theta."""
    b = np.atleast_1d(np.asarray(b, dtype=np.float64))
    if family in ("2pl", "3pl"):
        return c + (1.0 - c) * logistic(a * (theta - b[0]))
    if family == "graded":  # E X = sum_k P(X >= k)
        return sum(logistic(a * (theta - bk)) for bk in b)
    # partial credit family: category k has log-odds sum_{v <= k} a (theta - b_v)
    z = np.concatenate([np.zeros((theta.size, 1)), np.cumsum(a * (theta[:, None] - b[None, :]), axis=1)], axis=1)
    p = np.exp(z - z.max(axis=1, keepdims=True))
    p /= p.sum(axis=1, keepdims=True)
    return p @ np.arange(b.size + 1)


MIXED = [  # family, a, b, c, codes
    ("3pl", 1.4, 0.3, 0.2, (0, 1)),
    ("2pl", 0.9, -1.1, 0.0, (0, 1)),
    ("graded", 1.6, (-1.0, 0.2, 1.3), 0.0, (1, 2, 3, 4)),
    ("gpcm", 0.8, (-0.5, 0.9), 0.0, (0, 1, 2)),
    ("pcm", 1.0, (0.4, -0.6, 1.5), 0.0, (0, 1, 2, 3)),
    ("rsm", 1.1, (0.7, -0.2), 0.0, (0, 1, 2)),
]


def build(items, names=None):
    return irt.IRTModel.from_parameters(
        [i[1] for i in items], [i[2] for i in items], guessing=[i[3] for i in items],
        model=[i[0] for i in items], categories=[i[4] for i in items], item_names=names)


TWO_PL = [("2pl", 0.9, -1.1, 0.0, (0, 1)), ("2pl", 1.3, 0.0, 0.0, (0, 1)), ("2pl", 2.0, 0.8, 0.0, (0, 1))]


@pytest.mark.parametrize("items, model", [
    (TWO_PL, lambda: irt.IRTModel.from_parameters([0.9, 1.3, 2.0], [-1.1, 0.0, 0.8])),  # a plain 2PL model
    (MIXED[:2], lambda: build(MIXED[:2])),
    (MIXED, lambda: build(MIXED)),
], ids=["2pl", "3pl+2pl", "every family"])
def test_tcc_is_the_sum_of_the_expected_item_scores(items, model):
    ax = plotting.plot_tcc(model())
    (curve,) = ax.get_lines()
    grid = curve.get_xdata()
    assert grid[0] == -4.0 and grid[-1] == 4.0
    total = sum(expected_item_score(f, a, b, c, grid) for f, a, b, c, _ in items)
    np.testing.assert_allclose(curve.get_ydata(), total, rtol=1e-10, atol=1e-12)
    assert ax.get_ylim() == (0.0, float(sum(len(codes) - 1 for *_, codes in items)))
    assert "θ" in ax.get_xlabel() and "total score" in ax.get_ylabel() and ax.get_legend() is None


def test_tcc_observed_means_by_groups_of_estimated_ability():
    model = build(MIXED, names=["u1", "u2", "likert", "g", "p", "r"])
    rng = np.random.default_rng(21)
    codes = model.simulate(rng.normal(size=800), seed=22).astype(np.float64)
    codes[rng.random(codes.shape) < 0.02] = np.nan  # about 11 % of persons skip an answer
    ax = plotting.plot_tcc(model, codes, bins=8)
    curve, points = ax.get_lines()
    # by hand: category indices (the graded item's codes start at 1), complete persons only, WLE order
    scores = codes - np.array([0, 0, 1, 0, 0, 0])
    complete = ~np.isnan(scores).any(axis=1)
    theta = model.score(codes, "wle").theta
    order = np.argsort(theta[complete], kind="stable")
    t, s = theta[complete][order], scores[complete].sum(axis=1)[order]
    edges = np.linspace(0, t.size, 9).round().astype(int)
    sizes = np.diff(edges)
    assert sizes.sum() == complete.sum() and sizes.max() - sizes.min() <= 1  # groups of (nearly) equal size
    groups = np.array_split(np.arange(t.size), 8)
    np.testing.assert_allclose(points.get_xdata(), [t[g].mean() for g in groups], rtol=1e-12)
    np.testing.assert_allclose(points.get_ydata(), [s[g].mean() for g in groups], rtol=1e-12)
    left = int((~complete).sum())
    assert left > 40
    (label,) = [text.get_text() for text in ax.get_legend().get_texts()][1:]
    assert f"{complete.sum()} persons in 8 groups by WLE" in label and f"{left} left out" in label
    # data from the model: the observed means follow the curve within sampling error
    fitted = np.interp(points.get_xdata(), curve.get_xdata(), curve.get_ydata())
    assert np.abs(points.get_ydata() - fitted).max() < 1.0  # total scores run 0..12


def test_tcc_refuses_unusable_data():
    model = build(MIXED[:2])
    data = model.simulate(np.zeros(6), seed=1)
    for bins in (0, 10**9, 2.5):
        with pytest.raises(irt.ParameterError, match="bins"):
            plotting.plot_tcc(model, data, bins=bins)
    with pytest.raises(irt.ResponseError, match="fewer than bins=10"):
        plotting.plot_tcc(model, data)
    with pytest.raises(irt.ResponseError):
        plotting.plot_tcc(model, np.zeros((6, 3)))


# ------------------------------------------------------------------ Wright map


def person_bars(ax):
    """(bin edges, bar lengths) of the persons' histogram: the bars drawn to the left of x = 0."""
    bars = [p for p in ax.patches if p.get_width() < 0 or p.get_x() == 0.0 and p.get_height() > 0]
    bars.sort(key=lambda p: p.get_y())
    edges = np.array([p.get_y() for p in bars] + [bars[-1].get_y() + bars[-1].get_height()])
    return edges, -np.array([p.get_width() for p in bars])


def test_wright_map_persons_are_the_abilities_binned():
    model = build(MIXED[1:2] * 4, names=["a", "b", "c", "d"])
    rng = np.random.default_rng(4)
    abilities = np.concatenate([rng.normal(0.5, 1.2, 997), [np.nan, np.inf, -np.inf]])
    ax = plotting.plot_wright_map(model, abilities=abilities, bins=20)
    edges, lengths = person_bars(ax)
    finite = abilities[np.isfinite(abilities)]
    counts, _ = np.histogram(finite, bins=edges)
    assert len(lengths) == 20 and counts.sum() == 997  # the bins cover every finite ability
    np.testing.assert_allclose(np.diff(edges), (finite.max() - finite.min()) / 20, rtol=1e-9)
    np.testing.assert_allclose(lengths / lengths.max(), counts / counts.max(), rtol=1e-12)
    np.testing.assert_array_equal(ax.person_counts, counts)
    assert "997 persons (3 without a finite estimate left out)" in ax.get_title()
    lo, hi = ax.get_ylim()
    assert lo < finite.min() and hi > finite.max()


def test_wright_map_scores_the_responses_when_given():
    model = build(MIXED[:2] + MIXED[2:3])
    data = model.simulate(np.random.default_rng(6).normal(size=300), seed=7)
    ax = plotting.plot_wright_map(model, data, method="map", bins=15)
    edges, lengths = person_bars(ax)
    counts, _ = np.histogram(model.score(data, "map").theta, bins=edges)
    np.testing.assert_allclose(lengths / lengths.max(), counts / counts.max(), rtol=1e-12)
    assert counts.sum() == 300 and "MAP" in [t.get_text() for t in ax.get_legend().get_texts()][-1]


def test_wright_map_items_at_their_locations_in_order():
    items = [("2pl", 1.0, 0.8, 0.0, (0, 1)), ("graded", 1.5, (-1.0, 0.2, 1.3), 0.0, (1, 2, 3, 4)),
             ("3pl", 1.2, -1.5, 0.2, (0, 1)), ("pcm", 1.0, (0.4, -0.6), 0.0, (0, 1, 2))]
    model = build(items, names=["easy?", "likert", "guess", "steps"])
    ax = plotting.plot_wright_map(model, abilities=np.linspace(-2, 2, 50))
    columns = [t.get_text() for t in ax.get_xticklabels()][-4:]
    # sorted by mean location: guess -1.5, steps -0.1, likert 0.17, easy? 0.8
    assert columns == ["guess", "steps", "likert", "easy?"]
    ticks = ax.get_xticks()[-4:]
    points = {}
    for line in ax.get_lines():
        x, y = np.asarray(line.get_xdata(), float), np.asarray(line.get_ydata(), float)
        if line.get_marker() in ("o", "D") and x.size:
            points.setdefault(float(x[0]), []).extend(y.tolist())
    expected = {"guess": [-1.5], "steps": [0.4, -0.6], "likert": [-1.0, 0.2, 1.3], "easy?": [0.8]}
    for tick, name in zip(ticks, columns):
        np.testing.assert_allclose(sorted(points[float(tick)]), sorted(expected[name]), atol=1e-12)
    legend = [t.get_text() for t in ax.get_legend().get_texts()]
    assert "item difficulty b" in legend and "item thresholds b1, b2, ..." in legend
    unsorted = plotting.plot_wright_map(model, abilities=[0.0, 1.0], sort=False)
    assert [t.get_text() for t in unsorted.get_xticklabels()][-4:] == ["easy?", "likert", "guess", "steps"]


def test_wright_map_leaves_out_items_without_a_location_and_says_so():
    model = irt.IRTModel.from_parameters(
        model=["nominal", "2pl", "rsm"], parameters=[[1.0, 1.0, 0.5, -0.3], [1.2, 0.3], [1.1, 0.2, 0.5, -0.4]],
        categories=[[0, 1, 2], [0, 1], [0, 1, 2]], item_names=["nom", "bin", "scale"])
    ax = plotting.plot_wright_map(model, abilities=[-1.0, 0.0, 1.0])
    assert [t.get_text() for t in ax.get_xticklabels()][-2:] == ["bin", "scale"]
    assert "2 items (1 without b parameters left out)" in ax.get_title()


def test_wright_map_counts_an_item_at_infinity_instead_of_breaking_the_scale():
    with np.errstate(invalid="ignore", divide="ignore"):  # building a model with slope 0 is not what is tested
        model = irt.IRTModel.from_parameters(model=["2pl", "2pl", "graded"], parameters=[[0.0, 0.5], [1.0, 0.3],
                                             [0.0, 1.0, -1.0]], item_names=["flat", "fine", "flatpoly"])
    ax = plotting.plot_wright_map(model, abilities=[-1.0, 0.0, 1.0])
    assert [t.get_text() for t in ax.get_xticklabels()][-1:] == ["fine"]
    assert "1 items" in ax.get_title() and "3 infinite location(s) not drawn" in ax.get_title()
    assert np.isfinite(ax.get_ylim()).all()


@pytest.mark.parametrize("kwargs, message", [
    ({}, "one of the two"),
    ({"abilities": [0.0], "responses": np.zeros((1, 2))}, "one of the two"),
    ({"abilities": [np.nan, np.inf]}, "no person has a finite ability"),
    ({"abilities": [0.0, 1.0], "bins": 0}, "bins"),
    ({"abilities": [0.0, 1.0], "bins": 10**9}, "bins must be from 1 to 10,000"),  # refused before allocating
    ({"abilities": [0.0, 1.0], "sort": "no"}, "sort must be True or False"),
])
def test_wright_map_refuses_bad_input(kwargs, message):
    model = build(MIXED[1:2] * 2)
    with pytest.raises(irt.ParameterError, match=message):
        plotting.plot_wright_map(model, **kwargs)


def test_person_fit_histogram_bins_are_bounded():
    model = build(MIXED[1:2] * 5)
    data = model.simulate(np.random.default_rng(1).normal(size=200), seed=2)
    result = irt.person_fit(model, data)
    with pytest.raises(irt.ParameterError, match="bins must be from 1 to 10,000"):
        plotting.plot_person_fit(result, bins=10**9)
    ax = plotting.plot_person_fit(result, bins=12)
    assert len(ax.patches) == 12
