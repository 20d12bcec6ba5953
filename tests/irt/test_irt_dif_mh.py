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
    result = irt.dif(x, groups, reference="r", method="mh", anchor=list(range(1, x.shape[1])))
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
    result = irt.dif(x, g, reference="r", method="mh")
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
    complete = irt.dif(x, groups, reference="r", method="mh", anchor=list(range(1, 4)))
    # one extra reference person skipped a matching item: scaled score round(1 * 3 / 2) = 2
    extra = np.array([[1, 1, np.nan, 0]])
    both = irt.dif(np.vstack([x, extra]), np.append(groups, "r"), reference="r", method="mh",
                   anchor=list(range(1, 4)))
    tables = [t if k != 2 else [[t[0][0] + 1, t[0][1]], t[1]] for k, t in enumerate(TABLES)]
    _, d, _, chi2 = textbook(tables)
    assert both.n[0] == complete.n[0] + 1
    assert both.d_dif[0] == pytest.approx(d, rel=1e-12) and both.chi2[0] == pytest.approx(chi2, rel=1e-12)
    # a person who skipped the studied item is not in its analysis
    skipped = irt.dif(np.vstack([x, [[np.nan, 1, 0, 0]]]), np.append(groups, "f"), reference="r", method="mh",
                      anchor=list(range(1, 4)))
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
    assert mh.flagged == ("q3",) and mh.ets[3] in ("B", "C") and np.argmin(sib.p) == 3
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
