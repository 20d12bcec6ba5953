"""Pictures drawn with the Agg backend: what is on the Axes, not only that nothing raised."""

import sys

import numpy as np
import pytest

mpl = pytest.importorskip("matplotlib")
mpl.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

import korvane_irt as irt  # noqa: E402
from korvane_irt import plotting  # noqa: E402


@pytest.fixture(scope="module")
def model():
    return irt.IRTModel.from_parameters(
        [0.8, 1.2, 1.6, 2.0], [-1.5, -0.5, 0.5, 1.5], item_names=["alpha", "beta", "gamma", "delta"]
    )


def test_icc_draws_one_labelled_curve_per_item(model):
    ax = plotting.plot_icc(model)
    lines = ax.get_lines()
    assert [line.get_label() for line in lines] == list(model.item_names)
    grid = lines[2].get_xdata()
    np.testing.assert_allclose(lines[2].get_ydata(), model.probability(grid)[:, 2])
    assert ax.get_ylim() == (0.0, 1.0)
    assert [t.get_text() for t in ax.get_legend().get_texts()] == list(model.item_names)
    assert "θ" in ax.get_xlabel()


def test_icc_of_chosen_items_into_a_given_axes(model):
    fig, given = plt.subplots()
    ax = plotting.plot_icc(model, items=["delta", 0], theta=np.linspace(-2, 2, 9), ax=given, legend=False)
    assert ax is given
    assert [line.get_label() for line in ax.get_lines()] == ["delta", "alpha"]
    assert ax.get_legend() is None and len(ax.get_lines()[0].get_xdata()) == 9
    with pytest.raises(irt.ParameterError, match="not an item name"):
        plotting.plot_icc(model, items=["omega"])


def test_information_curve_with_standard_error(model):
    ax = plotting.plot_information(model, items=True)
    info_line, *item_lines = ax.get_lines()
    grid = info_line.get_xdata()
    np.testing.assert_allclose(info_line.get_ydata(), model.test_information(grid))
    assert len(item_lines) == 4
    np.testing.assert_allclose(item_lines[1].get_ydata(), model.information(grid)[:, 1])
    (se_line,) = ax.se_axes.get_lines()
    np.testing.assert_allclose(se_line.get_ydata(), 1.0 / np.sqrt(model.test_information(grid)))
    assert ax.se_axes.get_ylabel() == "Standard error"
    # four items: every item curve named, most informative first (peak a^2 / 4 grows with a)
    assert [t.get_text() for t in ax.get_legend().get_texts()] == [
        "test information", "delta", "gamma", "beta", "alpha", "standard error"
    ]
    bare = plotting.plot_information(model, se=False)
    assert len(bare.figure.axes) == 1 and len(bare.get_lines()) == 1


def test_cat_bias_and_rmse_against_ability(model):
    result = irt.simulate_cat(model, grid=[-2, -1, 0, 1, 2], se_target=0.5, replications=30, seed=1)
    ax = plotting.plot_cat(result)
    bias, rmse = ax.get_lines()[:2]
    assert (bias.get_label(), rmse.get_label()) == ("bias", "RMSE")
    np.testing.assert_allclose(bias.get_xdata(), [-2, -1, 0, 1, 2])
    np.testing.assert_allclose(bias.get_ydata(), result.bias)
    np.testing.assert_allclose(rmse.get_ydata(), result.rmse)
    (length,) = ax.length_axes.get_lines()
    np.testing.assert_allclose(length.get_ydata(), result.mean_items)
    assert "SE ≤ 0.5" in ax.get_title()
    only = plotting.plot_cat(result, measures=["mean_se"], length=False)
    assert [line.get_label() for line in only.get_lines() if not line.get_label().startswith("_")] == ["mean SE"]
    with pytest.raises(irt.ParameterError, match="unknown measure"):
        plotting.plot_cat(result, measures=["mse"])


@pytest.fixture(scope="module")
def dependence(model):
    x = model.simulate(np.random.default_rng(2).normal(size=400), seed=3)
    x[:150, 3] = x[:150, 2]  # a third of the persons echo gamma on delta
    return irt.local_dependence(model, x)


def test_q3_heat_map_draws_the_adjusted_q3_by_default(dependence):
    ld = dependence
    ax = plotting.plot_q3(ld)
    (image,) = ax.get_images()
    shown = image.get_array()
    assert shown.shape == (4, 4) and shown.mask[np.diag_indices(4)].all()
    off = ~np.eye(4, dtype=bool)
    mean_q3 = ld.q3[off].mean()  # raw Q3 sits near -1/(n - 1) under independence, not at 0
    np.testing.assert_allclose(shown.data[off], ld.q3[off] - mean_q3, atol=1e-12)
    low, high = image.get_clim()
    # the colour scale is fitted to what is drawn, not to the raw values
    assert low == -high and high == pytest.approx(max(np.abs(ld.q3[off] - mean_q3).max(), 0.1))
    assert "Adjusted Q3" in ax.get_title() and f"{mean_q3:.3f}" in ax.get_title()
    assert ax.colorbar.ax in ax.figure.axes and ax.colorbar.ax.get_ylabel() == "Q3 − mean Q3"
    assert [t.get_text() for t in ax.get_xticklabels()] == list(("alpha", "beta", "gamma", "delta"))
    assert len(ax.texts) == 12  # every off-diagonal cell annotated
    # the echoed pair is the hottest cell of the picture
    assert np.unravel_index(np.nanargmax(np.where(off, shown.data, np.nan)), (4, 4)) in {(2, 3), (3, 2)}


@pytest.mark.parametrize("statistic", ["adjusted", "ld_chi2"])
def test_on_lsat6_the_dependent_pair_is_the_hottest_cell(statistic):
    """Raw Q3 of item4-item5 is about -0.007, a neutral colour; adjusted it is the largest value, +0.053."""
    data = irt.datasets.load_lsat6()
    ld = irt.local_dependence(irt.fit(data, "2pl"), data)
    off = ~np.eye(5, dtype=bool)
    assert abs(ld.q3[3, 4]) < 0.5 * np.abs(ld.q3[off]).max()  # what the raw picture showed
    ax = plotting.plot_q3(ld, statistic=statistic)
    (image,) = ax.get_images()
    shown = np.where(off, image.get_array().data, -np.inf)
    assert set(np.unravel_index(np.argmax(shown), (5, 5))) == {3, 4}
    assert image.get_clim()[1] == pytest.approx(max(shown.max(), 0.1 if statistic == "adjusted" else 1.0))


@pytest.mark.parametrize("statistic, title, bar", [
    ("q3", "Q3 residual correlations (raw)", "Q3"),
    ("ld_chi2", "LD χ² of item pairs", "LD χ²"),
])
def test_q3_heat_map_of_the_raw_q3_or_the_ld_chi_square(dependence, statistic, title, bar):
    ld = dependence
    ax = plotting.plot_q3(ld, statistic=statistic)
    (image,) = ax.get_images()
    off = ~np.eye(4, dtype=bool)
    values = ld.q3 if statistic == "q3" else ld.ld_chi2
    np.testing.assert_allclose(image.get_array().data[off], values[off])
    low, high = image.get_clim()
    if statistic == "ld_chi2":  # a chi-square is not signed: the scale starts at 0
        assert (low, high) == (0.0, pytest.approx(max(values[off].max(), 1.0)))
    else:
        assert low == -high and high == pytest.approx(max(np.abs(values[off]).max(), 0.1))
    assert ax.get_title() == title and ax.colorbar.ax.get_ylabel() == bar


def test_a_signed_ld_chi_square_gets_a_diverging_scale(dependence):
    class Signed:  # LD chi-squares carrying the sign of the residual correlation
        item_names = dependence.item_names
        q3 = dependence.q3
        ld_chi2 = np.sign(dependence.q3 - dependence.q3_mean) * dependence.ld_chi2

    ax = plotting.plot_q3(Signed(), statistic="ld_chi2")
    off = ~np.eye(4, dtype=bool)
    assert (Signed.ld_chi2[off] < 0).any()
    assert ax.get_images()[0].get_clim() == (-np.abs(Signed.ld_chi2[off]).max(), np.abs(Signed.ld_chi2[off]).max())


def test_q3_heat_map_refuses_what_it_cannot_draw(dependence):
    with pytest.raises(irt.ParameterError, match="statistic must be one of"):
        plotting.plot_q3(dependence, statistic="abs")
    with pytest.raises(irt.ParameterError, match="needs the result of local_dependence"):
        plotting.plot_q3(np.zeros((3, 3)), statistic="ld_chi2")
    with pytest.raises(irt.ParameterError, match="limit"):
        plotting.plot_q3(dependence, limit=-1.0)
    with pytest.raises(irt.ParameterError, match="annotate must be True or False"):
        plotting.plot_q3(dependence, annotate="no")


def test_q3_heat_map_from_a_plain_matrix():
    q3 = np.array([[0.0, 0.3, -0.1], [0.3, 0.0, np.nan], [-0.1, np.nan, 0.0]])
    ax = plotting.plot_q3(q3, annotate=False, limit=0.5)
    assert [t.get_text() for t in ax.get_yticklabels()] == ["1", "2", "3"]
    # adjusted by the matrix's own mean off-diagonal value, NaN pairs left out of it (0.1 here)
    shown = ax.get_images()[0].get_array()
    assert shown[0, 1] == pytest.approx(0.2) and shown[0, 2] == pytest.approx(-0.2) and shown.mask[1, 2]
    assert ax.get_images()[0].get_clim() == (-0.5, 0.5) and not ax.texts
    with pytest.raises(irt.ParameterError, match="square"):
        plotting.plot_q3(np.zeros((2, 3)))


def test_without_matplotlib_the_error_says_what_to_install(monkeypatch, model):
    monkeypatch.setitem(sys.modules, "matplotlib.pyplot", None)
    with pytest.raises(plotting.MissingDependencyError, match="pip install matplotlib") as info:
        plotting.plot_icc(model)
    assert isinstance(info.value, ImportError) and isinstance(info.value, irt.KorvaneIRTError)


@pytest.fixture(scope="module")
def poly_model():
    return irt.IRTModel.from_parameters(
        [1.2, 0.9], [[-1.0, 0.2, 1.4], [0.5]], model=["graded", "2pl"], item_names=["likert", "binary"],
        categories=[[1, 2, 3, 4], [0, 1]])


def test_category_curves_draw_every_category_by_its_code(poly_model):
    ax = plotting.plot_category_curves(poly_model, "likert")
    lines = ax.get_lines()
    assert [line.get_label() for line in lines] == ["code 1", "code 2", "code 3", "code 4"]
    grid = lines[0].get_xdata()
    total = sum(line.get_ydata() for line in lines)
    np.testing.assert_allclose(total, 1.0, atol=1e-12)
    # graded: P(code 1) = 1 - sigma(a theta + d1), with d1 = -a b1
    np.testing.assert_allclose(lines[0].get_ydata(), 1.0 - 1.0 / (1.0 + np.exp(-1.2 * (grid + 1.0))), atol=1e-12)
    assert "likert" in ax.get_title() and "graded" in ax.get_title()
    with pytest.raises(irt.ParameterError, match="one item"):
        plotting.plot_category_curves(poly_model, ["likert", "binary"])


def test_icc_of_a_polytomous_model_draws_expected_scores(poly_model):
    ax = plotting.plot_icc(poly_model)
    lines = ax.get_lines()
    grid = lines[0].get_xdata()
    P = poly_model.probability(grid)  # theta x items x categories
    np.testing.assert_allclose(lines[0].get_ydata(), np.nansum(P[:, 0, :] * np.arange(4), axis=1), atol=1e-12)
    assert ax.get_ylim() == (0.0, 3.0) and "Expected score" in ax.get_ylabel()


def test_information_of_a_polytomous_model(poly_model):
    ax = plotting.plot_information(poly_model, items=True)
    grid = ax.get_lines()[0].get_xdata()
    np.testing.assert_allclose(ax.get_lines()[0].get_ydata(), poly_model.test_information(grid))
