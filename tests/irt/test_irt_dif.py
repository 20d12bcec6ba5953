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


def test_the_planted_item_is_flagged_and_the_uncorrected_numbers_are_the_kernels(data):
    x, sex = data
    corrected = irt.dif(x, sex, reference="m")
    assert corrected.regression_correction and corrected.flag[3] and corrected.beta[3] > 0.1
    assert corrected.size[3] == "C" and np.argmin(corrected.p) == 3
    result = irt.dif(x, sex, reference="m", regression_correction=False)
    assert result.flag[3] and result.beta[3] > 0.1 and result.size[3] == "C"
    assert "item4" in result.flagged and not result.regression_correction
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
    np.testing.assert_allclose(result.beta, sign * baseline.beta, rtol=1e-9, atol=1e-12)
    np.testing.assert_allclose(result.se, baseline.se, rtol=1e-9)


def test_pandas_series_labels_and_dataframe_item_names(data):
    pd = pytest.importorskip("pandas")
    x, sex = data
    frame = pd.DataFrame(x, columns=[f"Q{j}" for j in range(10)])
    result = irt.dif(frame, pd.Series(sex, dtype="category"), reference="m")
    table = result.table
    assert list(table.index) == list(frame.columns)
    assert list(table.columns) == ["beta", "se", "z", "p", "flag", "size"]
    assert bool(table.loc["Q3", "flag"])


@pytest.mark.parametrize("correction", [True, False])
def test_anchor_by_name_or_index_and_anchor_items_are_not_studied(data, correction):
    x, sex = data
    anchor = [0, 1, 2, 4, 5]
    by_index = irt.dif(x, sex, anchor=anchor, reference="m", regression_correction=correction)
    by_name = irt.dif(x, sex, anchor=["item1", "item2", "item3", "item5", "item6"], reference="m",
                      regression_correction=correction)
    assert by_index.beta.tobytes() == by_name.beta.tobytes()
    assert by_index.anchor == ("item1", "item2", "item3", "item5", "item6")
    # the anchor items form the matching score: they are not studied (a rest score cannot hold them), and
    # the result says so instead of studying them against the other anchor items
    assert np.isnan(by_index.beta[anchor]).all() and not by_index.flag[anchor].any()
    assert (by_index.size[anchor] == "").all()
    assert any("anchor items" in n and "not studied" in n for n in by_index.notes)
    assert "note: the anchor items" in repr(by_index)
    studied = [3, 6, 7, 8, 9]
    assert np.isfinite(by_index.beta[studied]).all() and by_index.flagged == ("item4",)
    if not correction:
        beta, _, _ = korvane.sibtest_all_items(x, (sex == "f").astype(np.int32), np.array(anchor, np.int32))
        assert by_index.beta[studied].tobytes() == beta[studied].tobytes()
    alone = irt.dif(x, sex, anchor=[3], reference="m", regression_correction=correction)
    assert np.isnan(alone.beta[3]) and np.isnan(alone.se[3]) and alone.size[3] == "" and not alone.flag[3]
    # a single anchor item has no coefficient alpha: the corrected statistic cannot be made, and says so
    if correction:
        assert np.isnan(alone.beta).all() and any("no positive reliability" in n for n in alone.notes)
    else:
        assert np.isfinite(np.delete(alone.beta, 3)).all()


def test_an_anchor_item_asked_for_in_items_is_refused(data):
    x, sex = data
    with pytest.raises(irt.ParameterError, match="item2 is both studied.*and in the anchor.*rest score"):
        irt.dif(x, sex, anchor=[1, 2, 5], items=["item2", "item4"], reference="m")
    with pytest.raises(irt.ParameterError, match="every item is in the anchor"):
        irt.dif(x, sex, anchor=list(range(10)), reference="m")
    chosen = irt.dif(x, sex, items=[3, 8], reference="m")
    every = irt.dif(x, sex, reference="m")
    assert chosen.beta[[3, 8]].tobytes() == every.beta[[3, 8]].tobytes()
    assert np.isnan(np.delete(chosen.beta, [3, 8])).all() and any("items=" in n for n in chosen.notes)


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
        kept = irt.dif(holes, sex, reference="m", regression_correction=False)
    answered = irt.dif(x[~other], sex[~other], reference="m", regression_correction=False)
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
        (lambda n: np.arange(n) % 2, {"alpha": "0.05"}, "alpha"),
        (lambda n: np.arange(n) % 2, {"items": []}, "items is empty"),
        (lambda n: np.arange(n) % 2, {"items": ["item4", 3]}, "twice"),
        (lambda n: np.arange(n) % 2, {"matching": "partial"}, "matching must be"),
        (lambda n: np.arange(n) % 2, {"matching": "total"}, "SIBTEST always matches on the rest score"),
        (lambda n: np.arange(n) % 2, {"regression_correction": "no"}, "True or False"),
        (lambda n: np.arange(n) % 2, {"method": "both"}, "method must be"),
    ],
)
def test_unusable_groups_and_options_are_refused(data, groups, kwargs, message):
    x, _ = data
    with pytest.raises(irt.ParameterError, match=message):
        irt.dif(x, groups(x.shape[0]), **kwargs)


@pytest.mark.parametrize(
    "groups",
    [
        lambda n: {p: p % 2 for p in range(n)},  # a dict keyed by person
        lambda n: [{"g": p % 2} for p in range(n)],  # dict-valued labels
        lambda n: [[p % 2, 0] for p in range(n - 1)] + [[1]],  # ragged list-valued labels
        lambda n: set(range(n)),
        lambda n: (p % 2 for p in range(n)),
        lambda n: "mf" * (n // 2),
    ],
    ids=["dict", "dict-labels", "list-labels", "set", "generator", "string"],
)
def test_groups_of_an_unusable_kind_are_the_packages_type_error(data, groups):
    x, _ = data
    with pytest.raises(irt.InputTypeError, match="groups must hold one label per person|single values"):
        irt.dif(x, groups(x.shape[0]))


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
