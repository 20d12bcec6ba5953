"""Mantel-Haenszel DIF (and Mantel's test for polytomous items) through korvane_irt.dif(method="mh")."""

import math

import numpy as np
import pytest

import korvane_irt as irt
from korvane_irt._mh import ets_class, ets_class_polytomous


def persons_from_tables(tables):
    """Response rows for one studied item (column 0) and a matching item set that gives stratum k.

    ``tables`` is a list of 2x2 tables [[A, B], [C, D]] (reference right, wrong; focal right, wrong);
    stratum k is built from k correct answers on k of the matching items.
    """
    n_match = len(tables) - 1
    rows, groups = [], []
    for k, ((A, B), (C, D)) in enumerate(tables):
        match = [1] * k + [0] * (n_match - k)
        for count, y, g in ((A, 1, "r"), (B, 0, "r"), (C, 1, "f"), (D, 0, "f")):
            rows += [[y] + match] * count
            groups += [g] * count
    return np.array(rows), np.array(groups)


TABLES = [[[12, 18], [6, 24]], [[30, 20], [18, 27]], [[40, 10], [30, 16]], [[25, 3], [20, 6]]]


def textbook(tables):
    """alpha_MH, D-DIF, RBG SE and the continuity-corrected chi-square, written out stratum by stratum."""
    num = den = sa = ea = va = 0.0
    pr = ps_qr = qs = 0.0
    for (A, B), (C, D) in tables:
        T = A + B + C + D
        R, S = A * D / T, B * C / T
        num += R
        den += S
        P, Q = (A + D) / T, (B + C) / T
        pr += P * R
        ps_qr += P * S + Q * R
        qs += Q * S
        sa += A
        ea += (A + B) * (A + C) / T
        va += (A + B) * (C + D) * (A + C) * (B + D) / (T * T * (T - 1))
    alpha = num / den
    var = pr / (2 * num ** 2) + ps_qr / (2 * num * den) + qs / (2 * den ** 2)
    chi2 = (abs(sa - ea) - 0.5) ** 2 / va
    return alpha, -2.35 * math.log(alpha), 2.35 * math.sqrt(var), chi2


def test_mh_d_dif_equals_the_textbook_computation_on_a_small_table():
    x, groups = persons_from_tables(TABLES)
    result = irt.dif(x, groups, reference="r", method="mh", anchor=list(range(1, x.shape[1])), matching="rest")
    alpha, d, se, chi2 = textbook(TABLES)
    assert result.odds_ratio[0] == pytest.approx(alpha, rel=1e-12)
    assert result.d_dif[0] == pytest.approx(d, rel=1e-12)
    assert result.d_dif_se[0] == pytest.approx(se, rel=1e-12)
    assert result.chi2[0] == pytest.approx(chi2, rel=1e-12)
    assert result.p[0] == pytest.approx(math.erfc(math.sqrt(chi2 / 2)), rel=1e-9)
    assert result.test[0] == "MH" and result.n[0] == x.shape[0]
    # the item favours the reference group: alpha > 1, D-DIF < 0
    assert alpha > 1 and d < 0


@pytest.mark.parametrize(
    "d, se, p, expected",
    [
        (-0.8, 0.2, 1e-4, "A"),  # below 1 in size
        (-1.7, 0.9, 0.2, "A"),  # not significant
        (-1.2, 0.2, 1e-4, "B"),  # between 1 and 1.5
        (1.6, 0.5, 1e-4, "B"),  # 1.5 or more but not significantly above 1: (1.6 - 1) / 0.5 = 1.2
        (1.6, 0.3, 1e-4, "C"),  # (1.6 - 1) / 0.3 = 2 > 1.645
        (-2.0, 0.2, 1e-6, "C"),
        (float("nan"), 0.2, 0.5, ""),
    ],
)
def test_ets_classes_follow_the_usual_rules(d, se, p, expected):
    assert ets_class(d, se, p) == expected


@pytest.mark.parametrize("esd, p, expected", [(0.1, 1e-5, "A"), (0.3, 0.2, "A"), (0.2, 0.01, "B"),
                                              (-0.3, 0.01, "C")])
def test_polytomous_ets_classes(esd, p, expected):
    assert ets_class_polytomous(esd, p) == expected


def test_polytomous_items_get_mantels_test_and_the_smd():
    rng = np.random.default_rng(3)
    n = 1500
    theta = rng.normal(size=n)
    g = np.where(rng.random(n) < 0.5, "r", "f")
    cuts = np.array([-0.8, 0.6])
    shift = np.where(g == "f", 0.6, 0.0)
    x = np.column_stack([(theta[:, None] + rng.logistic(size=(n, 1)) * 0.6 - shift[:, None] * (j == 0) > cuts).sum(1)
                         for j in range(5)])
    result = irt.dif(x, g, reference="r", method="mh", matching="rest")
    assert list(result.test) == ["Mantel"] * 5
    # Mantel's chi-square and the SMD for item 1, stratum by stratum
    y = x[:, 0]
    rest = x[:, 1:].sum(axis=1)
    F = E = V = 0.0
    smd = 0.0
    nf_total = np.sum(g == "f")
    for s in np.unique(rest):
        at = rest == s
        r, f = at & (g == "r"), at & (g == "f")
        if not r.any() or not f.any():
            nf_total -= f.sum()
            continue
        T = at.sum()
        F += y[r].sum()
        E += r.sum() * y[at].sum() / T
        V += r.sum() * f.sum() * (T * np.sum(y[at] ** 2) - y[at].sum() ** 2) / (T * T * (T - 1))
    for s in np.unique(rest):
        at = rest == s
        r, f = at & (g == "r"), at & (g == "f")
        if r.any() and f.any():
            smd += f.sum() / nf_total * (y[f].mean() - y[r].mean())
    assert result.chi2[0] == pytest.approx((F - E) ** 2 / V, rel=1e-10)
    assert result.smd[0] == pytest.approx(smd, rel=1e-10)
    assert result.esd[0] == pytest.approx(smd / y.std(), rel=1e-10)
    assert result.smd[0] < 0 and result.flagged[0] == "item1" and result.ets[0] in ("B", "C")
    assert np.all(np.isnan(result.d_dif))


def test_persons_with_missing_answers_are_matched_on_their_scaled_score():
    x, groups = persons_from_tables(TABLES)
    x = x.astype(float)
    complete = irt.dif(x, groups, reference="r", method="mh", anchor=list(range(1, 4)), matching="rest")
    # one extra reference person skipped a matching item: scaled score round(1 * 3 / 2) = 2
    extra = np.array([[1, 1, np.nan, 0]])
    both = irt.dif(np.vstack([x, extra]), np.append(groups, "r"), reference="r", method="mh",
                   anchor=list(range(1, 4)), matching="rest")
    tables = [t if k != 2 else [[t[0][0] + 1, t[0][1]], t[1]] for k, t in enumerate(TABLES)]
    _, d, _, chi2 = textbook(tables)
    assert both.n[0] == complete.n[0] + 1
    assert both.d_dif[0] == pytest.approx(d, rel=1e-12) and both.chi2[0] == pytest.approx(chi2, rel=1e-12)
    # a person who skipped the studied item is not in its analysis
    skipped = irt.dif(np.vstack([x, [[np.nan, 1, 0, 0]]]), np.append(groups, "f"), reference="r", method="mh",
                      anchor=list(range(1, 4)), matching="rest")
    assert skipped.n[0] == complete.n[0] and skipped.d_dif[0] == complete.d_dif[0]


@pytest.fixture(scope="module")
def planted():
    rng = np.random.default_rng(21)
    n, n_items = 3000, 12
    a = rng.uniform(0.8, 1.8, n_items)
    b = rng.normal(0.0, 0.8, n_items)
    theta = rng.normal(size=n)
    group = np.where(rng.random(n) < 0.5, "m", "f")
    shift = np.zeros((n, n_items))
    shift[group == "f", 3] = 0.8
    x = (rng.random((n, n_items)) < 1 / (1 + np.exp(-a * (theta[:, None] - b - shift)))).astype(float)
    return x, group


def test_all_methods_side_by_side_with_item_names(planted):
    pd = pytest.importorskip("pandas")
    x, group = planted
    frame = pd.DataFrame(x, columns=[f"q{j}" for j in range(x.shape[1])])
    result = irt.dif(frame, group, reference="m", method="all")
    table = result.table
    assert list(table.index) == list(frame.columns)
    assert {"sibtest_beta", "sibtest_p", "mh_d_dif", "mh_p", "mh_ets"} <= set(table.columns)
    sib = irt.dif(frame, group, reference="m")
    mh = irt.dif(frame, group, reference="m", method="mh")
    assert table["sibtest_beta"].tolist() == sib.beta.tolist() and table["mh_d_dif"].tolist() == mh.d_dif.tolist()
    assert "q3" in mh.flagged and np.argmin(mh.p) == 3 and mh.ets[3] in ("B", "C") and np.argmin(sib.p) == 3
    assert "q11" in repr(result) and "MH" in repr(mh)
    with pytest.raises(irt.ParameterError, match="method"):
        irt.dif(x, group, method="lord")


def test_no_dif_p_values_hold_their_rate():
    """Data without DIF: the MH and the SIBTEST p values of 4 x 20 items are near uniform."""
    rng = np.random.default_rng(5)
    ps_mh, ps_sib = [], []
    for _ in range(4):
        n, n_items = 2000, 20
        a, b = rng.uniform(0.8, 1.8, n_items), rng.normal(0, 1, n_items)
        theta = rng.normal(size=n)
        group = np.where(rng.random(n) < 0.5, "m", "f")
        x = (rng.random((n, n_items)) < 1 / (1 + np.exp(-a * (theta[:, None] - b)))).astype(float)
        x[rng.random(x.shape) < 0.05] = np.nan  # missing answers keep everyone in
        ps_mh.extend(irt.dif(x, group, method="mh").p)
        ps_sib.extend(irt.dif(x, group).p)
    for p in (np.array(ps_mh), np.array(ps_sib)):
        assert np.sum(p < 0.01) <= 3  # binomial(80, .01): P(>= 4) < 0.01
        assert np.sum(p < 0.05) <= 9  # binomial(80, .05): P(>= 10) < 0.01
        assert np.sum(p > 0.5) >= 28  # not piled up near 0


def tables_by_score(y, focal, score):
    """2x2 tables [[A, B], [C, D]] per matching score, from the persons (reference right/wrong, focal right/wrong)."""
    out = []
    for s in sorted(set(score)):
        at = score == s
        out.append([[int(np.sum(at & ~focal & (y == 1))), int(np.sum(at & ~focal & (y == 0)))],
                    [int(np.sum(at & focal & (y == 1))), int(np.sum(at & focal & (y == 0)))]])
    return [t for t in out if sum(t[0]) > 0 and sum(t[1]) > 0]


def test_total_score_matching_is_the_default_and_includes_the_studied_item():
    x, groups = persons_from_tables(TABLES)
    result = irt.dif(x, groups, reference="r", method="mh")
    assert result.matching == "total" and "total score over all items with the studied item" in repr(result)
    focal = groups == "f"
    for j in range(x.shape[1]):
        tables = tables_by_score(x[:, j], focal, x.sum(axis=1))
        alpha, d, se, _ = textbook(tables)
        assert result.odds_ratio[j] == pytest.approx(alpha, rel=1e-12)
        assert result.d_dif[j] == pytest.approx(d, rel=1e-12) and result.d_dif_se[j] == pytest.approx(se, rel=1e-12)
    rest = irt.dif(x, groups, reference="r", method="mh", matching="rest")
    assert rest.matching == "rest" and rest.d_dif[0] != result.d_dif[0]


def continuity_chi2(tables):
    """MH chi-square with the continuity correction of 1/2 only when |sum(A - E)| >= 1/2 (R's rule)."""
    sa = ea = va = 0.0
    for (A, B), (C, D) in tables:
        T = A + B + C + D
        sa += A
        ea += (A + B) * (A + C) / T
        va += (A + B) * (C + D) * (A + C) * (B + D) / (T * T * (T - 1))
    delta = abs(sa - ea)
    return (delta - (0.5 if delta >= 0.5 else 0.0)) ** 2 / va, delta


@pytest.mark.parametrize(
    "tables, corrected",
    [
        ([[[10, 10], [9, 10]]], False),  # |A - E| = 0.26: no correction, chi2 > 0
        ([[[10, 10], [10, 10]], [[6, 4], [6, 5]]], False),  # 0 + 0.29
        ([[[6, 4], [5, 5]]], True),  # exactly 0.5: corrected, chi2 = 0
        ([[[12, 8], [9, 11]]], True),  # 1.5
        ([[[11, 9], [10, 10]], [[7, 3], [6, 4]]], True),  # exactly 0.5 + 0.5 = 1.0
        ([[[10, 10], [10, 10]]], False),  # no deviation at all: chi2 = 0
    ],
)
def test_continuity_correction_only_when_the_deviation_reaches_one_half(tables, corrected):
    x, groups = persons_from_tables(tables)
    if x.shape[1] == 1:  # one stratum: a matching item that everyone got right
        x = np.column_stack([x, np.ones(len(x), dtype=int)])
    result = irt.dif(x, groups, reference="r", method="mh", anchor=list(range(1, x.shape[1])), matching="rest")
    chi2, delta = continuity_chi2(tables)
    assert (delta >= 0.5) == corrected
    assert result.chi2[0] == pytest.approx(chi2, rel=1e-12, abs=1e-15)
    assert result.p[0] == pytest.approx(math.erfc(math.sqrt(chi2 / 2)), rel=1e-9)
    if 0 < delta < 0.5:
        assert result.chi2[0] > 0 and result.p[0] < 1  # the old rule gave chi2 = 0 and p = 1


@pytest.fixture(scope="module")
def small_test():
    rng = np.random.default_rng(12)
    n, n_items = 900, 6
    theta = rng.normal(size=n)
    group = np.where(rng.random(n) < 0.5, "r", "f")
    b = np.linspace(-1, 1, n_items)
    x = (rng.random((n, n_items)) < 1 / (1 + np.exp(-(theta[:, None] - b)))).astype(int)
    return x, group


def test_anchor_with_total_score_matching_studies_every_item(small_test):
    x, group = small_test
    anchor = [0, 1, 2]
    result = irt.dif(x, group, reference="r", method="mh", anchor=anchor)
    focal = group == "f"
    for j in range(x.shape[1]):
        cols = sorted(set(anchor) | {j})  # the studied item joins the anchor score, never twice
        alpha, d, _, chi2 = textbook(tables_by_score(x[:, j], focal, x[:, cols].sum(axis=1)))
        assert result.d_dif[j] == pytest.approx(d, rel=1e-12)
    assert result.notes == () and (result.test == "MH").all()


def test_anchor_with_rest_score_matching_does_not_study_the_anchor_items(small_test):
    x, group = small_test
    result = irt.dif(x, group, reference="r", method="mh", anchor=[0, 1, 2], matching="rest")
    assert np.isnan(result.p[:3]).all() and (result.test[:3] == "").all() and (result.n[:3] == 0).all()
    assert np.isfinite(result.p[3:]).all()
    assert any("not studied" in n and "matching='total'" in n for n in result.notes)
    assert "note: the anchor items (item1, item2, item3)" in repr(result)
    with pytest.raises(irt.ParameterError, match="item2 is both studied.*matching='total'"):
        irt.dif(x, group, method="mh", anchor=[0, 1, 2], matching="rest", items=[1, 4])
    both = irt.dif(x, group, method="all", anchor=[0, 1, 2])
    assert np.isnan(both.sibtest.beta[:3]).all() and np.isfinite(both.mh.p).all()
    assert "SIBTEST: the anchor items" in repr(both) and "MH on the total score" in repr(both)


def test_codes_of_half_a_billion_use_memory_by_persons_not_by_code_values(small_test):
    import tracemalloc

    x, group = small_test
    poly = x[:, :3] + x[:, 3:]  # three items scored 0-2
    c = 250_000_000  # codes up to 5e8: the strata used to be sized by the largest score
    for matching in ("total", "rest"):
        tracemalloc.start()
        big = irt.dif(poly * c, group, reference="r", method="mh", matching=matching)
        peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
        small = irt.dif(poly, group, reference="r", method="mh", matching=matching)
        assert peak < 50 << 20
        np.testing.assert_allclose(big.chi2, small.chi2, rtol=1e-9)
        np.testing.assert_allclose(big.smd, c * small.smd, rtol=1e-9)
        np.testing.assert_allclose(big.esd, small.esd, rtol=1e-9)


@pytest.mark.parametrize("anchor", [None, [0, 1, 2]], ids=["all-items", "anchor"])
@pytest.mark.parametrize("matching", ["total", "rest"])
def test_missing_answers_with_either_matching_against_scaled_scores_written_out(small_test, anchor, matching):
    x, group = small_test
    rng = np.random.default_rng(2)
    holes = np.where(rng.random(x.shape) < 0.15, -1, x)
    result = irt.dif(np.where(holes >= 0, holes, np.nan), group, reference="r", method="mh", anchor=anchor,
                     matching=matching)
    focal = group == "f"
    base = list(range(x.shape[1])) if anchor is None else anchor
    for j in range(x.shape[1]):
        cols = sorted(set(base) | {j}) if matching == "total" else [k for k in base if k != j]
        if matching == "rest" and anchor is not None and j in anchor:
            assert np.isnan(result.p[j])
            continue
        keep, score = [], []
        for row in holes:
            answered = [k for k in cols if row[k] >= 0]
            if row[j] < 0 or not answered:
                keep.append(False)
                score.append(0)
                continue
            total = sum(int(row[k]) for k in answered)
            # every item's maximum is 1 here: round(total * len(cols) / len(answered)), halves up
            score.append((2 * total * len(cols) + len(answered)) // (2 * len(answered)))
            keep.append(True)
        keep = np.array(keep)
        tables = tables_by_score(holes[keep, j], focal[keep], np.array(score)[keep])
        _, d, se, _ = textbook(tables)
        chi2, _ = continuity_chi2(tables)
        assert result.n[j] == keep.sum()
        assert result.d_dif[j] == pytest.approx(d, rel=1e-12) and result.d_dif_se[j] == pytest.approx(se, rel=1e-12)
        assert result.chi2[j] == pytest.approx(chi2, rel=1e-10, abs=1e-14)
