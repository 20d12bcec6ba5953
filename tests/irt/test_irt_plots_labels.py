"""Item names on the information curves and the exposure bars; the standard-error axis kept to the useful range."""

import numpy as np
import pytest

mpl = pytest.importorskip("matplotlib")
mpl.use("Agg")

import korvane_irt as irt  # noqa: E402
from korvane_irt import plotting  # noqa: E402
from korvane_irt._cat_plots import plot_exposure  # noqa: E402


def two_pl_information(a, b, grid):
    """Fisher information of 2PL items, a^2 P (1 - P), theta x items."""
    p = 1.0 / (1.0 + np.exp(-a[None, :] * (grid[:, None] - b[None, :])))
    return a[None, :] ** 2 * p * (1.0 - p)


@pytest.fixture(scope="module")
def long_test():
    rng = np.random.default_rng(5)
    a, b = rng.uniform(0.6, 2.2, 30), rng.normal(0.0, 1.2, 30)
    names = [f"q{j:02d}" for j in range(30)]
    return irt.IRTModel.from_parameters(a, b, item_names=names), a, b, names


def legend_texts(ax):
    return [t.get_text() for t in ax.get_legend().get_texts()]


@pytest.mark.parametrize("label_items, expected", [(None, 5), (2, 2), (0, 0), (30, 30)])
def test_information_names_the_most_informative_items(long_test, label_items, expected):
    model, a, b, names = long_test
    ax = plotting.plot_information(model, items=True, label_items=label_items)
    info_line, *item_lines = ax.get_lines()
    grid = info_line.get_xdata()
    by_formula = two_pl_information(a, b, grid)
    for j in (0, 17, 29):  # the item curves follow the items' order
        np.testing.assert_allclose(item_lines[j].get_ydata(), by_formula[:, j], rtol=1e-10, atol=1e-14)
    top = [names[j] for j in np.argsort(-by_formula.max(axis=0))[:expected]]
    others = ["other items"] if expected < 30 else []
    assert legend_texts(ax) == ["test information"] + top + others + ["standard error"]
    # the named curves stand out in colour; the rest are one grey
    named = [line for line in item_lines if not line.get_label().startswith("_") and line.get_label() != "other items"]
    assert sorted(line.get_label() for line in named) == sorted(top)
    assert len({mpl.colors.to_hex(line.get_color()) for line in named}) == min(expected, 10)


def test_a_short_test_names_every_item_and_label_items_is_checked(long_test):
    model = irt.IRTModel.from_parameters([1.0, 1.5, 0.7], [0.0, 1.0, -1.0], item_names=["x", "y", "z"])
    ax = plotting.plot_information(model, items=True, se=False)
    assert legend_texts(ax) == ["test information", "y", "x", "z"]
    for bad in (-1, 2.5, True, "3"):
        with pytest.raises(irt.ParameterError, match="label_items"):
            plotting.plot_information(long_test[0], items=True, label_items=bad)
    for switch in ("items", "se"):  # "False" is not taken for True
        with pytest.raises(irt.ParameterError, match=f"{switch} must be True or False"):
            plotting.plot_information(model, **{switch: "False"})


@pytest.mark.parametrize("a, b", [
    ([0.8, 1.2, 1.6, 2.0, 1.0], [-3.4, -1.2, -0.3, 0.2, -2.0]),  # a short easy test: SE 0.7 to 9.3
    (np.full(40, 1.7), np.linspace(-2.0, 2.0, 40)),            # a long test: SE 0.25 to 1 on the grid
])
def test_standard_error_axis_shows_the_useful_range(a, b):
    model = irt.IRTModel.from_parameters(a, b)
    grid = np.linspace(-4.0, 4.0, 241)
    se = 1.0 / np.sqrt(two_pl_information(np.asarray(a, float), np.asarray(b, float), grid).sum(axis=1))
    ax = plotting.plot_information(model)
    (line,) = ax.se_axes.get_lines()
    np.testing.assert_allclose(line.get_ydata(), se, rtol=1e-10)
    low, high = ax.se_axes.get_ylim()
    assert low == 0.0
    # no higher than the largest SE drawn, nor than about four times the smallest
    assert se.min() * 1.5 < high <= min(se.max(), 4.0 * se.min()) * 1.1 + 1e-12
    if se.max() > 8 * se.min():  # the case that squashed the picture: the axis stops far below the curve's end
        assert high < se.max() / 2


def test_reliability_standard_error_axis_shows_the_useful_range():
    model = irt.IRTModel.from_parameters([0.8, 1.2, 1.6, 2.0, 1.0], [-3.4, -1.2, -0.3, 0.2, -2.0])
    data = model.simulate(np.random.default_rng(3).normal(size=300), seed=4)
    result = irt.reliability(model, data)
    ax = plotting.plot_reliability(result)
    se = np.asarray(result.se)
    se = se[np.isfinite(se)]
    assert ax.right.get_ylim()[1] <= min(se.max(), 4.0 * se.min()) * 1.1 + 1e-12


def test_exposure_bars_of_a_small_bank_carry_the_names_under_the_bars():
    rates = np.array([0.10, 0.00, 0.45, 0.20, 0.00, 0.20])
    names = ["alg1", "alg2", "geo1", "geo2", "stat1", "stat2"]
    ax = plot_exposure(rates, max_exposure=0.3, item_names=names)
    heights = [patch.get_height() for patch in ax.patches]
    labels = [t.get_text() for t in ax.get_xticklabels()]
    # largest first, ties in item order; each name under its own bar
    assert labels == ["geo1", "geo2", "stat2", "alg1", "alg2", "stat1"]
    assert heights == [rates[names.index(n)] for n in labels]
    ticks = ax.get_xticks()
    np.testing.assert_array_equal(ticks, [patch.get_x() + patch.get_width() / 2 for patch in ax.patches])
    default = plot_exposure(rates)
    assert [t.get_text() for t in default.get_xticklabels()] == ["item3", "item4", "item6", "item1", "item2", "item5"]


@pytest.mark.parametrize("label_items, listed", [(None, 10), (3, 3), (0, 0)])
def test_exposure_of_a_large_bank_lists_the_most_exposed_items(label_items, listed):
    rng = np.random.default_rng(8)
    rates = rng.beta(0.5, 5.0, 240)
    names = [f"bank{j:03d}" for j in range(240)]
    ax = plot_exposure(rates, item_names=names, label_items=label_items)
    heights = np.array([patch.get_height() for patch in ax.patches])
    np.testing.assert_array_equal(heights, np.sort(rates)[::-1])
    boxes = [t.get_text() for t in ax.texts]
    if listed == 0:
        assert boxes == []
        return
    (box,) = boxes
    rows = box.splitlines()[1:]
    assert len(rows) == listed
    for k, (row, j) in enumerate(zip(rows, np.argsort(-rates)[:listed]), start=1):
        rank, name, rate = row.split()
        assert (rank, name, float(rate)) == (f"{k}.", names[j], pytest.approx(rates[j], abs=5e-4))


def test_exposure_names_are_checked():
    with pytest.raises(irt.ParameterError, match="3 item names for 2 exposure rates"):
        plot_exposure([0.2, 0.3], item_names=["a", "b", "c"])
    for wrong in (5, "ab", {"a": 1, "b": 2}):  # a string is not a list of two names
        with pytest.raises(irt.InputTypeError, match="item_names must be a list of names"):
            plot_exposure([0.2, 0.3], item_names=wrong)
    with pytest.raises(irt.ParameterError, match="label_items"):
        plot_exposure([0.2, 0.3], label_items=-2)


def test_a_simulated_designs_exposure_picture_names_the_banks_items():
    names = ["alg1", "alg2", "geo1", "geo2", "stat1", "stat2"]
    model = irt.IRTModel.from_parameters([1.0, 1.4, 0.8, 1.2, 1.1, 0.9], [-1.0, -0.3, 0.0, 0.4, 1.0, 1.5],
                                         item_names=names)
    result = irt.simulate_cat(model, theta=np.linspace(-2, 2, 40), max_items=3, min_items=3, seed=4)
    ax = result.plot_exposure()
    labels = [t.get_text() for t in ax.get_xticklabels()]
    heights = [patch.get_height() for patch in ax.patches]
    # the bars follow the rates of the run, and each bar is named by its item
    assert sorted(labels) == sorted(names)
    assert heights == [result.exposure[names.index(n)] for n in labels]


def test_the_sx2_picture_shows_a_fractional_df_as_it_is():
    # a prior-bound 3PL asymptote counts as part of a parameter, so df is fractional
    data = irt.datasets.load_lsat6()
    result = irt.item_fit(irt.fit(data, "3pl"), data)
    df = float(result.sx2_df[0])
    assert df != round(df)
    title = plotting.plot_sx2(result, 0).get_title()
    assert f"df = {df:.3g}," in title
