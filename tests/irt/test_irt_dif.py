"""SIBTEST DIF screen through korvane_irt.dif."""

import warnings

import numpy as np
import pytest

import korvane
import korvane_irt as irt
from korvane_irt.dif import DIFResult


@pytest.fixture(scope="module")
def data():
    """Ten 2PL items; item 3 is 0.8 logits harder for the group labelled "f"."""
    rng = np.random.default_rng(21)
    n, n_items = 2400, 10
    a = rng.uniform(0.8, 1.8, n_items)
    b = rng.normal(0.0, 0.8, n_items)
    theta = rng.normal(size=n)
    sex = np.where(rng.random(n) < 0.5, "m", "f")
    shift = np.zeros((n, n_items))
    shift[sex == "f", 3] = 0.8
    p = 1.0 / (1.0 + np.exp(-a * (theta[:, None] - b - shift)))
    x = (rng.random((n, n_items)) < p).astype(np.int32)
    return x, sex


def test_the_planted_item_is_flagged_and_the_numbers_are_the_kernels(data):
    x, sex = data
    result = irt.dif(x, sex, reference="m")
    assert result.flag[3] and result.beta[3] > 0.1 and result.size[3] == "C"
    assert "item4" in result.flagged
    beta, z, p = korvane.sibtest_all_items(x, (sex == "f").astype(np.int32), None)
    assert result.beta.tobytes() == beta.tobytes()
    assert result.z.tobytes() == z.tobytes() and result.p.tobytes() == p.tobytes()
    np.testing.assert_array_equal(result.flag, p < 0.05)
    # the standard error is the one of the single-subtest kernel
    ref, foc = x[sex == "m"], x[sex == "f"]
    others = [k for k in range(10) if k != 3]
    _, se, _, _ = korvane.sibtest_compute_beta(
        ref, foc, ref[:, others].sum(1).astype(np.int32), foc[:, others].sum(1).astype(np.int32),
        np.array([3], dtype=np.int32),
    )
    assert result.se[3] == pytest.approx(se, rel=1e-12)
    assert (result.reference, result.focal) == ("m", "f")
    assert result.n_reference + result.n_focal == 2400


@pytest.mark.parametrize(
    "to_labels, reference, sign",
    [
        (lambda s: s, None, -1),  # "f" < "m": f is the reference group
        (lambda s: s, "m", 1),
        (lambda s: (s == "f").astype(int) + 1, None, 1),  # 1 = m is the reference
        (lambda s: s == "f", None, 1),  # False = m
        (lambda s: list(s), "f", -1),
        (lambda s: np.where(s == "f", "focal", "ref").astype(object), "ref", 1),
    ],
    ids=["str-sorted", "str-reference", "int", "bool", "list", "object"],
)
def test_any_kind_of_group_label(data, to_labels, reference, sign):
    x, sex = data
    result = irt.dif(x, to_labels(sex), reference=reference)
    assert np.sign(result.beta[3]) == sign and result.flag[3]
    baseline = irt.dif(x, sex, reference="m")
    np.testing.assert_allclose(result.beta, sign * baseline.beta, rtol=1e-12, atol=1e-15)


def test_pandas_series_labels_and_dataframe_item_names(data):
    pd = pytest.importorskip("pandas")
    x, sex = data
    frame = pd.DataFrame(x, columns=[f"Q{j}" for j in range(10)])
    result = irt.dif(frame, pd.Series(sex, dtype="category"), reference="m")
    table = result.table
    assert list(table.index) == list(frame.columns)
    assert list(table.columns) == ["beta", "se", "z", "p", "flag", "size"]
    assert bool(table.loc["Q3", "flag"])


def test_anchor_by_name_or_index(data):
    x, sex = data
    by_index = irt.dif(x, sex, anchor=[0, 1, 2, 4, 5], reference="m")
    by_name = irt.dif(x, sex, anchor=["item1", "item2", "item3", "item5", "item6"], reference="m")
    assert by_index.beta.tobytes() == by_name.beta.tobytes()
    beta, _, _ = korvane.sibtest_all_items(x, (sex == "f").astype(np.int32), np.array([0, 1, 2, 4, 5], np.int32))
    assert by_index.beta.tobytes() == beta.tobytes()
    assert by_index.anchor == ("item1", "item2", "item3", "item5", "item6")
    alone = irt.dif(x, sex, anchor=[3], reference="m")
    assert np.isnan(alone.beta[3]) and np.isnan(alone.se[3]) and alone.size[3] == "" and not alone.flag[3]


def test_third_group_unlabelled_and_incomplete_rows_are_left_out(data):
    x, sex = data
    rng = np.random.default_rng(4)
    labels = sex.astype(object)
    other = rng.random(len(sex)) < 0.1
    labels[other] = "other"
    three = irt.dif(x, labels, reference="m", focal="f")
    two = irt.dif(x[~other], sex[~other], reference="m")
    assert three.beta.tobytes() == two.beta.tobytes()

    unlabelled = sex.astype(object)
    unlabelled[other] = None
    with pytest.warns(irt.DataWarning, match="no group label"):
        dropped = irt.dif(x, unlabelled, reference="m")
    assert dropped.beta.tobytes() == two.beta.tobytes()

    # persons with missing answers stay in: for the item they skipped, the others are studied on
    # the persons who answered it, matched on their complete rest scores (the kernel on those rows)
    holes = x.astype(float)
    holes[other, 0] = np.nan
    with warnings.catch_warnings():
        warnings.simplefilter("error", irt.DataWarning)
        kept = irt.dif(holes, sex, reference="m")
    answered = irt.dif(x[~other], sex[~other], reference="m")
    assert kept.beta[0] == pytest.approx(answered.beta[0], rel=1e-12)
    assert kept.se[0] == pytest.approx(answered.se[0], rel=1e-12)
    assert kept.n_reference + kept.n_focal == x.shape[0]


@pytest.mark.parametrize(
    "groups, kwargs, message",
    [
        (lambda n: np.arange(n) % 3, {}, "3 distinct label"),
        (lambda n: np.zeros(n), {}, "1 distinct label"),
        (lambda n: np.arange(n - 1) % 2, {}, "labels for"),
        (lambda n: np.arange(n) % 2, {"reference": 7}, "does not occur"),
        (lambda n: np.arange(n) % 3, {"reference": 0}, "give both"),
        (lambda n: np.arange(n) % 2, {"reference": 1, "focal": 1}, "different"),
        (lambda n: np.arange(n) % 2, {"anchor": ["nope"]}, "not an item name"),
        (lambda n: np.arange(n) % 2, {"anchor": [1, 1]}, "twice"),
        (lambda n: np.arange(n) % 2, {"anchor": [10]}, "out of range"),
        (lambda n: np.arange(n) % 2, {"alpha": 1.5}, "alpha"),
    ],
)
def test_unusable_groups_and_options_are_refused(data, groups, kwargs, message):
    x, _ = data
    with pytest.raises(irt.ParameterError, match=message):
        irt.dif(x, groups(x.shape[0]), **kwargs)


def test_an_item_one_group_never_answered_has_no_statistic(data):
    x, sex = data
    holes = x.astype(float)
    holes[sex == "f", 1] = np.nan
    result = irt.dif(holes, sex, reference="m")
    assert np.isnan(result.beta[1]) and not result.flag[1]
    assert np.isfinite(result.beta[[0, 2, 3]]).all() and result.flagged == ("item4",)


def test_result_prints_the_table(data):
    x, sex = data
    result = irt.dif(x, sex, reference="m")
    assert isinstance(result, DIFResult)
    text = repr(result)
    assert "reference 'm'" in text and "item10" in text and "yes" in text
