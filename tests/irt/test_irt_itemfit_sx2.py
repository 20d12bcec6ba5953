"""S-X2 when merging score groups leaves no degrees of freedom: the second grouping, the notes, their rate."""

import numpy as np
import pytest

import korvane_irt as irt
from korvane_irt._sx2 import _category_blocks


@pytest.fixture(scope="module")
def environment_fit():
    env = irt.datasets.load_environment()
    model = irt.fit(env, "graded")
    return model, env


@pytest.mark.parametrize(
    "expected, blocks",
    [
        ([0.5, 0.6, 3.0], [0, 0, 1]),
        ([5.0, 0.2, 0.3], [0, 0, 0]),  # the unfinished top block joins the last full one
        ([2.0, 2.0, 2.0], [0, 1, 2]),
        ([0.0, 0.0, 0.0], [0, 0, 0]),
        ([0.5, 2.0, 0.1, 3.0], [0, 0, 1, 1]),
        ([1.0, 0.0, 1.0], [0, 1, 1]),
    ],
)
def test_category_blocks_pool_from_the_lowest_category_up(expected, blocks):
    assert _category_blocks(np.array(expected), 1.0).tolist() == blocks


def test_a_rare_category_gets_pooled_groups_with_usable_df(environment_fit):
    model, env = environment_fit
    result = irt.item_fit(model, env)
    raw = irt.item_fit(model, env, min_expected=0)
    j = list(result.item_names).index("AirPollution")
    g = result.groups[j]
    assert g.pooled is not None and result.sx2_df[j] > 0 and 0 < result.sx2_p[j] < 1
    # the groups are unions of whole summed scores, and their counts add up
    r = raw.groups[j]
    for low, high, obs, exp in zip(g.score_low, g.score_high, g.observed, g.expected):
        span = (r.score_low >= low) & (r.score_high <= high)
        np.testing.assert_allclose(obs, r.observed[span].sum(axis=0))
        np.testing.assert_allclose(exp, r.expected[span].sum(axis=0), rtol=1e-12)
    # Pearson over the pooled blocks, each of which reaches the expected count of 1
    stat, cells = 0.0, 0
    for obs, exp, blocks in zip(g.observed, g.expected, g.pooled):
        o = np.bincount(blocks, weights=obs)
        e = np.bincount(blocks, weights=exp)
        assert np.all(e >= 1.0) and o.size >= 2
        stat += np.sum((o - e) ** 2 / e)
        cells += o.size - 1
    assert result.sx2[j] == pytest.approx(stat, rel=1e-12)
    assert result.sx2_df[j] == cells - 3  # a slope and two thresholds
    # merging score groups alone would have left df <= 0, and the note says what was done instead
    total = r.expected.sum(axis=0)
    assert total.min() < 10
    (note,) = [n for n in result.notes if n.startswith("AirPollution")]
    assert "df -1" in note and f"df {result.sx2_df[j]}" in note and "pooled" in note
    assert "Notes:" in repr(result) and note in repr(result)
    # the other items keep the usual grouping
    others = [k for k in range(6) if k != j]
    assert all(result.groups[k].pooled is None for k in others)


def test_no_usable_df_gives_nan_and_a_note():
    data = irt.datasets.load_lsat6()
    result = irt.item_fit(irt.fit(data, "3pl"), data)
    bad = np.flatnonzero(result.sx2_df <= 0)
    assert bad.size >= 1
    for j in bad:
        assert np.isnan(result.sx2_p[j]) and np.isnan(result.rmsea[j])
        (note,) = [n for n in result.notes if n.startswith(result.item_names[j] + ":")]
        assert "no p value" in note and f"df {result.sx2_df[j]}" in note
    assert np.all(np.isfinite(result.sx2_p[result.sx2_df > 0]))


def test_the_3pl_prior_on_c_is_stated_in_the_notes():
    data = irt.datasets.load_lsat6()
    three = irt.item_fit(irt.fit(data, "3pl"), data)
    two = irt.item_fit(irt.fit(data, "2pl"), data)
    assert any("Beta(5.0, 17.0)" in n and "liberal" in n for n in three.notes)
    assert not any("Beta" in n for n in two.notes)


@pytest.mark.filterwarnings("ignore:estimates that cannot be trusted")  # a rare replicate with a runaway slope
def test_pooled_groups_keep_their_rate_on_data_from_the_model(environment_fit):
    # Five items whose top category is rare (about 0.2 %), 300 persons: the usual
    # merging leaves df <= 0 for most of them, so the pooled grouping decides.
    model, _ = environment_fit
    bank = model.bank
    params = tuple(np.array([p[0], p[1], -7.0]) if j else p for j, p in enumerate(bank.params))
    truth = irt.IRTModel.from_parameters(model=["graded"] * 6, parameters=list(params))
    pooled_p = []
    for rep in range(70):
        x = truth.simulate(np.random.default_rng(500 + rep).normal(size=300), seed=rep)
        result = irt.item_fit(irt.fit(x, "graded"), x)
        pooled = np.array([g.pooled is not None for g in result.groups])
        pooled_p.extend(result.sx2_p[pooled])
    pooled_p = np.array(pooled_p)
    assert pooled_p.size > 200 and np.all(np.isfinite(pooled_p))
    # 6.5 % at the 5 % level was measured on 1,679 such items (the usual grouping: 5.8 % on the
    # others), slightly liberal as Pearson statistics with fitted parameters are with few cells
    rate = np.mean(pooled_p < 0.05)
    se = np.sqrt(0.065 * 0.935 / pooled_p.size)
    assert abs(rate - 0.065) < 3 * se
