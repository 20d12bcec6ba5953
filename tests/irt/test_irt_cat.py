"""Adaptive-test simulation through korvane_irt.simulate_cat."""

import numpy as np
import pytest

import korvane
import korvane_irt as irt
from korvane_irt.cat import CATResult, cat_grid, simulate_cat


@pytest.fixture(scope="module")
def bank():
    rng = np.random.default_rng(11)
    return irt.IRTModel.from_parameters(rng.uniform(0.8, 2.0, 60), rng.normal(0.0, 1.0, 60))


def _fields(result):
    return result.theta, result.theta_hat, result.se, result.n_items


@pytest.mark.parametrize(
    "design",
    [
        {"grid": np.linspace(-2, 2, 5), "replications": 40},
        {"theta": np.random.default_rng(3).normal(size=37), "replications": 2},
    ],
    ids=["grid", "theta"],
)
@pytest.mark.parametrize("chunk_size", [1, 3])
def test_chunked_runs_equal_one_call_bit_for_bit(bank, design, chunk_size):
    whole = simulate_cat(bank, se_target=0.35, max_items=25, seed=99, chunk_size=10**6, **design)
    pieces = simulate_cat(bank, se_target=0.35, max_items=25, seed=99, chunk_size=chunk_size, **design)
    for a, b in zip(_fields(whole), _fields(pieces)):
        assert a.tobytes() == b.tobytes()


def test_every_run_replays_through_the_session(bank):
    grid = np.array([-1.5, 0.0, 0.7])
    result = simulate_cat(bank, grid=grid, se_target=0.3, min_items=2, max_items=20, replications=30, seed=5)
    assert np.array_equal(result.theta, np.repeat(grid, 30))
    assert np.array_equal(result.replication, np.tile(np.arange(30), 3))
    for r in (0, 31, 89):
        session = irt.CATSession(bank, seed=int(result.seeds[r]), se_target=0.3, min_items=2, max_items=20)
        for n in range(result.n_items[r]):
            step = session.next()
            assert step.item == result.administered[r, n]
            assert step.theta == result.theta_history[r, n] and step.se == result.se_history[r, n]
            session.answer(step.item, int(result.responses[r, n]))
        final = session.next()
        assert final.stop and final.theta == result.theta_hat[r] and final.se == result.se[r]


def test_estimates_use_the_standard_normal_prior(bank):
    # One administered item: the estimate must be the N(0, 1)-prior EAP of a
    # right or a wrong answer to the item chosen first.
    result = simulate_cat(bank, grid=[0.0], se_target=np.inf, min_items=1, max_items=1, replications=50, seed=1)
    p0 = 1.0 / (1.0 + np.exp(-bank.discrimination * (0.0 - bank.difficulty)))
    first = int(np.argmax(bank.discrimination**2 * p0 * (1.0 - p0)))
    nodes, _ = cat_grid(81)
    p = 1.0 / (1.0 + np.exp(-bank.discrimination[first] * (nodes - bank.difficulty[first])))

    def eap(likelihood, prior_var):
        post = likelihood * np.exp(-0.5 * nodes**2 / prior_var)
        post /= post.sum()
        return post @ nodes

    expected = {eap(p, 1.0), eap(1.0 - p, 1.0)}
    halved = {eap(p, 0.5), eap(1.0 - p, 0.5)}
    got = set(np.round(result.theta_hat, 10))
    assert len(got) == 2
    assert got == {round(v, 10) for v in expected}
    assert not got & {round(v, 10) for v in halved}
    # and the scoring layer gives the same EAP for the same single answers
    single = irt.IRTModel.from_parameters(bank.discrimination[[first]], bank.difficulty[[first]])
    scores = single.score(np.array([[0], [1]]), method="eap").theta
    np.testing.assert_allclose(np.sort(scores), np.sort(list(expected)), atol=2e-4)


def test_grid_summary_is_the_mean_over_each_points_runs(bank):
    result = simulate_cat(bank, grid=[0.8, -0.4], se_target=0.3, max_items=20, replications=200, seed=17)
    for g, point in enumerate([0.8, -0.4]):
        mine = result.theta == point
        err = result.theta_hat[mine] - point
        assert result.n_runs[g] == 200
        np.testing.assert_allclose(result.bias[g], err.mean(), rtol=1e-12)
        np.testing.assert_allclose(result.rmse[g], np.sqrt((err**2).mean()), rtol=1e-12)
        np.testing.assert_allclose(result.mean_items[g], result.n_items[mine].mean(), rtol=1e-12)
        np.testing.assert_allclose(result.table["share_se_met"][g], (result.se[mine] <= 0.3).mean())


def test_more_than_a_thousand_replications_never_reuse_a_stream(bank):
    # The kernel alone would give run (ability 0, replication 1000 + r) the
    # stream of (ability 1, replication r); with equal abilities those runs
    # would then be identical.
    result = simulate_cat(bank, grid=[0.5, 0.5], se_target=np.inf, min_items=10, max_items=10, replications=1010, seed=3)
    hat = result.theta_hat.reshape(2, 1010)
    assert not np.array_equal(hat[0, 1000:], hat[1, :10])
    # one ability value repeated in the grid is one row of the summary
    assert result.n_runs.tolist() == [2020]


def test_stopping_rules_and_table(bank):
    fixed = simulate_cat(bank, grid=[-1.0, 1.0], se_target=np.inf, min_items=7, max_items=12, replications=20)
    assert np.all(fixed.n_items == 7)
    variable = simulate_cat(bank, grid=[-1.0, 1.0], se_target=0.25, min_items=3, max_items=12, replications=50)
    assert variable.n_items.min() >= 3 and variable.n_items.max() <= 12
    stopped_early = variable.n_items < 12
    assert np.all(variable.se[stopped_early] <= 0.25)
    table = variable.table
    assert list(table.columns) == ["theta", "n_runs", "bias", "rmse", "mean_items", "mean_se", "n_infinite_se",
                                   "share_se_met"]
    np.testing.assert_allclose(table["theta"], [-1.0, 1.0])
    runs = variable.runs
    assert len(runs) == 100 and set(runs.columns) == {"theta", "replication", "theta_hat", "se", "n_items",
                                                      "stop_reason"}
    assert set(variable.stop_reason[stopped_early]) <= {"se_target"}
    assert set(variable.stop_reason[~stopped_early]) <= {"se_target", "max_items"}
    assert set(fixed.stop_reason) == {"se_target"}  # inf: every SE meets it at min_items
    text = repr(variable)
    assert "100 simulated adaptive tests" in text and "rmse" in text


def test_theta_design_summarises_in_bins(bank):
    theta = np.random.default_rng(8).normal(size=300)
    by_count = simulate_cat(bank, theta, se_target=0.4, bins=4, seed=2)
    assert by_count.n_runs.sum() == 300 and by_count.n_runs.tolist() == [75, 75, 75, 75]
    assert np.all(np.diff(by_count.group_theta) > 0)
    by_edges = simulate_cat(bank, theta, se_target=0.4, bins=[-10, 0, 10], seed=2)
    assert by_edges.n_runs.tolist() == [int((theta < 0).sum()), int((theta >= 0).sum())]
    np.testing.assert_allclose(by_edges.group_theta, [theta[theta < 0].mean(), theta[theta >= 0].mean()])
    # bins only change the summary, not the runs
    assert by_count.theta_hat.tobytes() == by_edges.theta_hat.tobytes()


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"theta": [0.0], "grid": [0.0]}, "not both"),
        ({"grid": [0.0, np.nan]}, "NaN or infinite"),
        ({"grid": []}, "empty"),
        ({"min_items": 10, "max_items": 5}, "below min_items"),
        ({"se_target": 0.0}, "se_target must be positive"),
        ({"replications": 0}, "replications"),
        ({"seed": -1}, "seed"),
        ({"max_items": 2.5}, "max_items must be an integer"),
        ({"chunk_size": "x"}, "chunk_size must be an integer"),
        ({"chunk_size": 2.5}, "chunk_size must be an integer"),
        ({"chunk_size": "x", "exposure": "eligibility"}, "chunk_size must be an integer"),
        ({"chunk_size": 0}, r"chunk_size=0 is outside 1\.\."),
        ({"theta": [0.0, 1.0], "bins": "x"}, "bins must be an integer"),
        ({"theta": [0.0, 1.0], "bins": 0}, r"bins=0 is outside 1\.\."),
        ({"cut_scores": [[-0.5, 0.5]]}, r"1-D sequence .* shape \(1, 2\)"),
        ({"cut_scores": np.zeros((2, 2))}, r"shape \(2, 2\)"),
        # duplicates fail when the call is made, not when the result is printed
        ({"cut_scores": [0.5, -1.0, 0.5]}, "gives 0.5 twice"),
        ({"cut_scores": [-0.0, 0.0]}, "gives -?0 twice"),
        ({"cut_scores": [-1.7976931348623157e308, 1.7976931348623157e308]}, "within ±1000"),
    ],
)
def test_invalid_designs_are_refused(bank, kwargs, message):
    with pytest.raises(irt.ParameterError, match=message):
        simulate_cat(bank, **kwargs)


def test_more_bins_than_abilities_give_one_bin_per_ability(bank):
    # bins=10**9 on three examinees: the summary has one row per ability, and nothing is sized by 10**9
    theta = np.array([-1.0, 0.5, 2.0])
    huge = simulate_cat(bank, theta, bins=10 ** 9, se_target=0.5, seed=1)
    exact = simulate_cat(bank, theta, bins=3, se_target=0.5, seed=1)
    assert huge.n_runs.tolist() == [1, 1, 1]
    np.testing.assert_array_equal(huge.group_theta, theta)
    assert huge.theta_hat.tobytes() == exact.theta_hat.tobytes()
    np.testing.assert_array_equal(huge.rmse, np.abs(exact.theta_hat - theta))


@pytest.mark.parametrize("cuts", [[-1000.0, 1000.0], [-1e-300, 1e-300], [999.0]])
def test_extreme_cut_scores_classify_without_warnings(bank, cuts):
    import warnings

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        result = simulate_cat(bank, grid=[-1.0, 1.0], replications=20, cut_scores=cuts, seed=2)
        report = result.classification_report
        text = repr(result)
    expected = np.searchsorted(np.sort(cuts), result.theta, side="left")
    np.testing.assert_array_equal(report["true_band"], expected)
    assert report["accuracy"] == np.mean(result.classification == expected)
    assert "classification accuracy" in text


def test_3pl_and_polytomous_banks_give_valid_responses():
    model = irt.IRTModel.from_parameters(
        discrimination=[1.0, 1.2, 1.4, 0.9], difficulty=[0.0, 0.5, (-1.0, 0.0, 1.0), (-0.5, 0.5)],
        guessing=[0.2, 0.1, 0.0, 0.0], model=["3pl", "3pl", "graded", "gpcm"],
        categories=[(0, 1), (0, 1), (1, 2, 3, 4), (3, 4, 5)])
    result = simulate_cat(model, grid=[-1.0, 1.0], se_target=np.inf, min_items=4, replications=50, seed=3)
    codes = [(0, 1), (0, 1), (1, 2, 3, 4), (3, 4, 5)]
    for items, answers in zip(result.administered, result.responses):
        assert sorted(items.tolist()) == [0, 1, 2, 3]
        assert all(int(x) in codes[j] for j, x in zip(items, answers))


def test_result_is_frozen(bank):
    result = simulate_cat(bank, grid=[0.0], replications=3)
    assert isinstance(result, CATResult)
    with pytest.raises(AttributeError):
        result.seed = 4
