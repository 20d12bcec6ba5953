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
    # Three 0/1 items leave the summed scores 1 and 2: two groups, two parameters, df 0.
    data = irt.datasets.load_lsat6().matrix[:, :3]
    result = irt.item_fit(irt.fit(data, "2pl"), data)
    assert result.sx2_df.tolist() == [0, 0, 0] and np.isnan(result.sx2_p).all() and np.isnan(result.rmsea).all()
    for name in result.item_names:
        (note,) = [n for n in result.notes if n.startswith(name + ":")]
        assert "df 0" in note and "no p value" in note
    assert "Notes:" in repr(result)
    assert not irt.item_fit(irt.fit(irt.datasets.load_lsat6(), "2pl"), irt.datasets.load_lsat6()).notes


def test_3pl_asymptotes_count_by_the_share_the_data_determine():
    data = irt.datasets.load_lsat6()
    model = irt.fit(data, "3pl")
    result = irt.item_fit(model, data)
    raw = irt.item_fit(irt.fit(data, "2pl"), data)  # same groups: the merging does not use the parameters
    names = list(model.parameter_names)
    alpha, beta = model.guessing_prior
    for j, name in enumerate(model.item_names):
        c = model.guessing[j]
        var = model.covariance[names.index(f"c[{name}]"), names.index(f"c[{name}]")]
        share = 1 - ((alpha - 1) / c**2 + (beta - 1) / (1 - c) ** 2) * var
        assert 0 <= share <= 1
        cells = result.groups[j].n.size
        assert result.sx2_df[j] == pytest.approx(cells - 2 - share, abs=1e-12)
        assert raw.sx2_df[j] == cells - 2
    assert any("Beta(5, 17) prior" in n and "share of its information" in n for n in result.notes)
    assert not raw.notes


@pytest.mark.filterwarnings("ignore:estimates that cannot be trusted", "ignore:the EM did not converge")
def test_3pl_sx2_centres_on_its_df_on_data_from_the_model():
    # Counted as whole parameters, the asymptotes leave S-X2 about 0.6 above
    # its df on average here (7 % rejections at 5 % were measured on 3,000
    # items); counted by their data share, its mean is the df (5.0 %).
    rng = np.random.default_rng(31)
    excess, excess_whole, p = [], [], []
    for rep in range(30):
        model = irt.IRTModel.from_parameters(rng.uniform(1, 2, 10), rng.normal(0, 1, 10),
                                             guessing=rng.uniform(0.1, 0.3, 10))
        x = model.simulate(rng.normal(size=1000), seed=rep)
        result = irt.item_fit(irt.fit(x, "3pl"), x)
        ok = np.isfinite(result.sx2_p) & (result.sx2_df > 0)
        whole = np.array([g.n.size for g in result.groups]) - 3
        excess.extend((result.sx2 - result.sx2_df)[ok])
        excess_whole.extend((result.sx2 - whole)[ok])
        p.extend(result.sx2_p[ok])
    excess, excess_whole = np.array(excess), np.array(excess_whole)
    se = excess.std() / np.sqrt(excess.size)
    assert excess.size > 250
    assert abs(excess.mean()) < 3 * se
    assert excess_whole.mean() > excess.mean() + 0.3
    assert np.mean(np.array(p) < 0.05) < 0.05 + 3 * np.sqrt(0.05 * 0.95 / len(p))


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


def test_only_extreme_scores_leave_no_group_and_say_so():
    model = irt.IRTModel.from_parameters([1.0, 1.2, 0.8], [0.0, 0.5, -0.5])
    x = np.array([[0, 0, 0], [1, 1, 1]] * 20)
    result = irt.item_fit(model, x)
    assert np.isnan(result.sx2).all() and np.isnan(result.sx2_p).all()
    assert all(g.n.size == 0 for g in result.groups)
    grouped = [n for n in result.notes if "no score group" in n]
    assert len(grouped) == 3 and all(n.startswith(f"item{j + 1}:") for j, n in enumerate(grouped))


def test_the_df_lose_the_item_parameters_only_when_they_were_estimated_from_these_answers():
    data = irt.datasets.load_lsat6()
    fitted = irt.fit(data, "2pl")
    known = irt.IRTModel.from_parameters(fitted.discrimination, fitted.difficulty)
    own = irt.item_fit(fitted, data)
    bank = irt.item_fit(known, data)
    np.testing.assert_array_equal(own.sx2, bank.sx2)
    # the fit estimated a slope and a location per item from these answers
    np.testing.assert_array_equal(bank.sx2_df - own.sx2_df, np.full(5, 2))
    assert any("lose no parameters" in n for n in bank.notes) and not any("lose no" in n for n in own.notes)
    # the same fitted bank applied to other persons' answers is a known bank there
    other = fitted.simulate(np.random.default_rng(4).normal(size=800), seed=9)
    np.testing.assert_array_equal(irt.item_fit(fitted, other).sx2_df, irt.item_fit(known, other).sx2_df)
