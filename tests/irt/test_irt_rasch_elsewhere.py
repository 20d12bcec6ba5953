"""A model in the Rasch form (logits, ability N(0, sigma^2)) in the pictures, the bootstrap and adaptive tests."""

import types

import numpy as np
import pytest

import korvane_irt as irt
from korvane_irt import resampling

mpl = pytest.importorskip("matplotlib")
mpl.use("Agg")

from korvane_irt import plotting  # noqa: E402

B = np.array([-1.5, -0.4, 0.3, 1.2])
SD = 2.0  # far from 1, so that a picture or draw on the N(0, 1) scale is visibly off


@pytest.fixture(scope="module")
def rasch():
    return irt.IRTModel.from_parameters(difficulty=B, model="rasch", ability_sd=SD)


def _logistic(z):
    return 1.0 / (1.0 + np.exp(-z))


def test_the_test_characteristic_curve_is_in_logits(rasch):
    grid = np.linspace(-5.0, 5.0, 41)
    ax = plotting.plot_tcc(rasch, theta=grid)
    x, y = (np.asarray(v, dtype=float) for v in (ax.lines[0].get_xdata(), ax.lines[0].get_ydata()))
    np.testing.assert_allclose(x, grid)
    np.testing.assert_allclose(y, _logistic(grid[:, None] - B[None, :]).sum(axis=1), atol=1e-12)


def test_the_wright_map_puts_the_items_at_their_logits(rasch):
    ax = plotting.plot_wright_map(rasch, abilities=np.linspace(-3, 3, 30), sort=False)
    ys = sorted(float(v) for line in ax.get_lines() if line.get_marker() in ("o", "D")
                for v in np.asarray(line.get_ydata(), float))
    np.testing.assert_allclose(ys, np.sort(B), atol=1e-12)


def test_category_curves_of_a_rasch_partial_credit_item_are_in_logits():
    steps = np.array([-0.8, 0.9])
    model = irt.IRTModel.from_parameters(difficulty=[steps, [0.0, 0.5]], model="rasch", ability_sd=SD)
    grid = np.linspace(-4.0, 4.0, 17)
    ax = plotting.plot_category_curves(model, 0, theta=grid)
    # partial credit in logits: P_k proportional to exp(sum_{h<=k} (theta - b_h))
    z = np.cumsum(np.concatenate([np.zeros((grid.size, 1)), grid[:, None] - steps[None, :]], axis=1), axis=1)
    P = np.exp(z) / np.exp(z).sum(axis=1, keepdims=True)
    for k in range(3):
        np.testing.assert_allclose(ax.lines[k].get_ydata(), P[:, k], atol=1e-12)


def test_parametric_bootstrap_draws_abilities_of_the_models_spread(monkeypatch, rasch):
    seen = []

    def stand_in(x, kind, item_names=None, se=True):
        seen.append((np.array(x), kind))
        return types.SimpleNamespace(discrimination=np.ones(x.shape[1]), difficulty=np.zeros(x.shape[1]),
                                     guessing=np.zeros(x.shape[1]), converged=True)

    monkeypatch.setattr(irt.fitting, "fit", stand_in)
    n = 20_000
    result = resampling.bootstrap(rasch, 1, n_persons=n, seed=3)
    (x, kind), = seen
    assert kind == "rasch" and "Rasch fit (logits, slope 1)" in repr(result)
    # the total score's mean and variance under N(0, SD^2), by quadrature
    nodes = np.linspace(-8 * SD, 8 * SD, 801)
    w = np.exp(-0.5 * (nodes / SD) ** 2)
    w /= w.sum()
    P = _logistic(nodes[:, None] - B[None, :])
    mean_given = P.sum(axis=1)
    var_given = (P * (1 - P)).sum(axis=1)
    mean = w @ mean_given
    var = w @ var_given + w @ (mean_given - mean) ** 2
    total = x.sum(axis=1)
    assert abs(total.mean() - mean) < 4 * np.sqrt(var / n)
    assert abs(total.var() - var) < 4 * var * np.sqrt(2.0 / n) * 1.5


@pytest.mark.parametrize("call", [
    lambda m: irt.simulate_cat(m, theta=np.zeros(3)),
    lambda m: irt.next_item(m, []),
    lambda m: irt.CATSession(m),
])
def test_adaptive_tests_refuse_the_rasch_form_and_say_what_to_do(rasch, call):
    with pytest.raises(irt.ParameterError, match="scale='normal'"):
        call(rasch)
