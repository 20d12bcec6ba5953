"""Orlando and Thissen's S-X2 item fit for items of any family.

For item j and summed score s (the sum of the category indices over the
items a person answered), the model's proportion of category k is

    E_jk(s) = sum_q w_q P_jk(theta_q) P(S_-j = s - k | theta_q) / sum_q w_q P(S = s | theta_q),

where S_-j is the summed score over the other answered items.  The
distributions of the summed scores at every node come from the
Lord-Wingersky recursion: one forward pass over the items gives the
distributions of the first i items, one backward pass those of the last
items, and the distribution without item j is the convolution of the
prefix before j and the suffix after j (so the recursion runs twice per
set of answered items instead of once per item).  The denominator is
sum_k of the numerators, i.e. the same recursion, so the proportions add up
to 1 exactly.

Persons are grouped by the set of items they answered; each group has its
own recursion, and the observed and expected counts of all groups are added
per summed score.  Scores at which every item's answer is determined (0 and
the maximum of the group) are left out.  Adjacent score groups are merged
from the low end up until every expected count of the merged group reaches
``min_expected`` (a remainder at the top joins the last group); the
statistic is Pearson's sum over the merged groups and categories, with
(groups x (K - 1) - item parameters) degrees of freedom.

When a category of a polytomous item is rare, that rule can merge
everything into one or two groups and leave no degrees of freedom (three
categories and three parameters need at least three groups).  The item is
then grouped a second way: adjacent categories whose expected counts are
below ``min_expected`` are pooled within each score group (from the lowest
category up, a remainder joining the highest block), and score groups are
merged only until they hold two such blocks.  Each group then adds
(blocks - 1) degrees of freedom.  The second grouping is used only when
the first leaves df <= 0 and it leaves df > 0; otherwise the statistic has
no p value and a note says why.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from ._bank import ItemBank
from ._distributions import chi2_sf

__all__ = ["SX2Item", "sx2_all"]


@dataclass(frozen=True)
class SX2Item:
    """The merged score groups of one item: score range, persons, observed and expected counts per category."""

    score_low: np.ndarray
    score_high: np.ndarray
    n: np.ndarray
    observed: np.ndarray  # (G, K) counts
    expected: np.ndarray  # (G, K) counts
    # (G, K) block of every category within its score group when categories were pooled, else None
    pooled: np.ndarray | None = None

    def statistic(self) -> tuple[float, int]:
        """Pearson's statistic over the groups (and pooled categories), and the number of free cells per group."""
        obs, exp = self.observed, self.expected
        if self.pooled is not None:
            width = int(self.pooled.max()) + 1 if self.pooled.size else 1
            o = np.zeros((obs.shape[0], width))
            e = np.zeros((obs.shape[0], width))
            for g in range(obs.shape[0]):
                np.add.at(o[g], self.pooled[g], obs[g])
                np.add.at(e[g], self.pooled[g], exp[g])
            cells = int(np.sum(self.pooled.max(axis=1))) if self.pooled.size else 0
            obs, exp = o, e
        else:
            cells = obs.shape[0] * (obs.shape[1] - 1)
        ok = exp > 0
        value = float(np.sum(np.where(ok, (obs - exp) ** 2 / np.where(ok, exp, 1.0), 0.0)))
        return value, cells


def rest_distributions(P: np.ndarray, n_cat: np.ndarray) -> tuple[np.ndarray, int]:
    """P(S_-j = r | theta_q) for every item j: (J, Q, S + 1), and the maximum summed score S of all items.

    ``P`` is (J, Kmax, Q) with zeros beyond an item's categories.
    """
    J, kmax, Q = P.shape
    S = int(np.sum(n_cat - 1))
    prefix = np.zeros((J + 1, Q, S + 1))
    prefix[0, :, 0] = 1.0
    for i in range(J):
        prev = prefix[i]
        cur = prefix[i + 1]
        for k in range(int(n_cat[i])):
            cur[:, k:] += prev[:, :S + 1 - k] * P[i, k][:, None]
    suffix = np.zeros((J + 1, Q, S + 1))
    suffix[J, :, 0] = 1.0
    for i in range(J - 1, -1, -1):
        prev = suffix[i + 1]
        cur = suffix[i]
        for k in range(int(n_cat[i])):
            cur[:, k:] += prev[:, :S + 1 - k] * P[i, k][:, None]
    # rest[j] = prefix[j] (*) suffix[j + 1], convolved over the score
    rest = np.zeros((J, Q, S + 1))
    hi_pre = np.concatenate([[0], np.cumsum(n_cat - 1)])  # largest score of prefix[j]
    for t in range(int(hi_pre[-1]) + 1):
        use = hi_pre[:J] >= t
        if not use.any():
            continue
        idx = np.flatnonzero(use)
        rest[idx, :, t:] += prefix[idx, :, t, None] * suffix[idx + 1, :, :S + 1 - t]
    return rest, S


def _expected_proportions(P: np.ndarray, w: np.ndarray, n_cat: np.ndarray) -> tuple[np.ndarray, int]:
    """E_jk(s): (J, Kmax, S + 1) model proportions of category k of item j at summed score s."""
    rest, S = rest_distributions(P, n_cat)
    J, kmax, _ = P.shape
    T = np.einsum("jkq,jqr->jkr", P * w, rest)  # sum_q w P_jk(q) P(S_-j = r | q)
    num = np.zeros((J, kmax, S + 1))
    for k in range(kmax):
        num[:, k, k:] = T[:, k, :S + 1 - k]
    den = num.sum(axis=1, keepdims=True)
    with np.errstate(invalid="ignore", divide="ignore"):
        E = np.where(den > 0, num / den, 0.0)
    return E, S


def _collapse(n: np.ndarray, obs: np.ndarray, exp: np.ndarray, min_expected: float) -> SX2Item:
    """Merge adjacent score groups (rows) until each expected count reaches ``min_expected``."""
    scores = np.flatnonzero(n > 0)
    lows: list[int] = []
    highs: list[int] = []
    ns: list[float] = []
    os: list[np.ndarray] = []
    es: list[np.ndarray] = []
    start = None
    acc_n, acc_o, acc_e = 0.0, np.zeros(obs.shape[1]), np.zeros(obs.shape[1])
    for s in scores:
        if start is None:
            start = s
        acc_n += n[s]
        acc_o = acc_o + obs[s]
        acc_e = acc_e + exp[s]
        if min_expected <= 0 or acc_e.min() >= min_expected:
            lows.append(int(start))
            highs.append(int(s))
            ns.append(acc_n)
            os.append(acc_o)
            es.append(acc_e)
            start, acc_n, acc_o, acc_e = None, 0.0, np.zeros(obs.shape[1]), np.zeros(obs.shape[1])
    if start is not None:
        if lows:
            highs[-1] = int(scores[-1])
            ns[-1] += acc_n
            os[-1] = os[-1] + acc_o
            es[-1] = es[-1] + acc_e
        else:
            lows, highs, ns, os, es = [int(start)], [int(scores[-1])], [acc_n], [acc_o], [acc_e]
    K = obs.shape[1]
    return SX2Item(np.asarray(lows, dtype=np.int64), np.asarray(highs, dtype=np.int64), np.asarray(ns),
                   np.asarray(os).reshape(-1, K), np.asarray(es).reshape(-1, K))


def _category_blocks(expected: np.ndarray, min_expected: float) -> np.ndarray:
    """Pool adjacent categories, from the lowest up, until each block's expected count reaches ``min_expected``.

    A remainder at the top joins the highest block.  Returns the block of
    every category (0, 1, ...).
    """
    blocks = np.zeros(expected.size, dtype=np.int64)
    block, acc, closed = 0, 0.0, -1
    for k, e in enumerate(expected):
        blocks[k] = block
        acc += float(e)
        if acc >= min_expected:
            closed, block, acc = block, block + 1, 0.0
    if block > closed and closed >= 0:
        blocks[blocks == block] = closed  # the unfinished top block joins the last full one
    return blocks


def _collapse_pooled(n: np.ndarray, obs: np.ndarray, exp: np.ndarray, min_expected: float) -> SX2Item:
    """Merge adjacent score groups until their pooled categories form two blocks of ``min_expected`` each."""
    scores = np.flatnonzero(n > 0)
    K = obs.shape[1]
    spans: list[list[int]] = []
    current: list[int] = []
    acc = np.zeros(K)
    for s in scores:
        current.append(int(s))
        acc = acc + exp[s]
        if _category_blocks(acc, min_expected).max() >= 1:
            spans.append(current)
            current, acc = [], np.zeros(K)
    if current:
        if spans:
            spans[-1].extend(current)
        else:
            spans.append(current)
    lows = np.array([sp[0] for sp in spans], dtype=np.int64)
    highs = np.array([sp[-1] for sp in spans], dtype=np.int64)
    ns = np.array([n[sp].sum() for sp in spans])
    os = np.array([obs[sp].sum(axis=0) for sp in spans]).reshape(-1, K)
    es = np.array([exp[sp].sum(axis=0) for sp in spans]).reshape(-1, K)
    pooled = np.array([_category_blocks(e, min_expected) for e in es], dtype=np.int64).reshape(-1, K)
    return SX2Item(lows, highs, ns, os, es, pooled)


def sx2_all(bank: ItemBank, X: np.ndarray, nodes: np.ndarray, w: np.ndarray, item_params: np.ndarray,
            min_expected: float
            ) -> tuple[np.ndarray, np.ndarray, np.ndarray, tuple[SX2Item, ...], tuple[str, ...]]:
    """S-X2, df and p of every item, with each item's merged score groups and notes on the grouping.

    ``X`` holds category indices (negative = missing); ``item_params`` the
    number of free parameters of every item for the df.  The notes name the
    items whose categories were pooled and those left without a p value.
    """
    J = bank.n_items
    n_cat = np.asarray(bank.n_categories, dtype=np.int64)
    kmax = int(n_cat.max())
    S_all = int(np.sum(n_cat - 1))
    P_all = np.transpose(np.nan_to_num(bank.category_probabilities(nodes), nan=0.0), (1, 2, 0))
    n = np.zeros((J, S_all + 1))
    obs = np.zeros((J, S_all + 1, kmax))
    exp = np.zeros((J, S_all + 1, kmax))
    answered = X >= 0
    if answered.all():
        groups = [(np.ones(J, dtype=bool), np.arange(X.shape[0]))]
    else:
        pats, inverse = np.unique(answered, axis=0, return_inverse=True)
        inverse = inverse.ravel()
        order = np.argsort(inverse, kind="stable")
        bounds = np.searchsorted(inverse[order], np.arange(pats.shape[0] + 1))
        groups = [(pats[g], order[bounds[g]:bounds[g + 1]]) for g in range(pats.shape[0])]
    for items, rows in groups:
        idx = np.flatnonzero(items)
        if idx.size < 2:
            continue  # one answered item: its answer is its score
        E, S = _expected_proportions(P_all[idx], w, n_cat[idx])
        Xg = X[np.ix_(rows, idx)]
        score = Xg.sum(axis=1)
        keep = (score > 0) & (score < S)
        score, Xg = score[keep], Xg[keep]
        if score.size == 0:
            continue
        counts = np.bincount(score, minlength=S + 1).astype(np.float64)
        for pos, j in enumerate(idx.tolist()):
            n[j, :S + 1] += counts
            K = int(n_cat[j])
            flat = score * K + Xg[:, pos]
            obs[j, :S + 1, :K] += np.bincount(flat, minlength=(S + 1) * K).reshape(S + 1, K)
            exp[j, :S + 1, :K] += counts[:, None] * E[pos, :K].T
    stat = np.full(J, np.nan)
    item_params = np.asarray(item_params, dtype=np.float64)
    whole = bool(np.all(item_params == np.round(item_params)))
    df = np.zeros(J, dtype=np.int64 if whole else np.float64)
    p = np.full(J, np.nan)
    detail: list[SX2Item] = []
    notes: list[str] = []
    for j in range(J):
        K = int(n_cat[j])
        item = _collapse(n[j], obs[j, :, :K], exp[j, :, :K], min_expected)
        value, cells = item.statistic()
        d = cells - item_params[j]
        if d <= 0 and K > 2 and min_expected > 0 and item.n.size:
            other = _collapse_pooled(n[j], obs[j, :, :K], exp[j, :, :K], min_expected)
            o_value, o_cells = other.statistic()
            if o_cells - item_params[j] > 0:
                notes.append(f"{bank.item_names[j]}: merging score groups alone left df {d:.4g} ({item.n.size} "
                             f"group(s) of {K} categories, {item_params[j]:.4g} parameters); categories with "
                             f"expected counts below {min_expected:g} were pooled within {other.n.size} score "
                             f"groups instead, df {o_cells - item_params[j]:.4g}")
                item, value, d = other, o_value, o_cells - item_params[j]
        detail.append(item)
        df[j] = d
        if item.n.size:
            stat[j] = value
        if d > 0 and item.n.size:
            p[j] = chi2_sf(value, d)
        elif item.n.size == 0:
            notes.append(f"{bank.item_names[j]}: no score group between the lowest and the highest score; "
                         "no S-X2")
        else:
            notes.append(f"{bank.item_names[j]}: df {d:.4g} ({item.n.size} score group(s) x {K - 1} - "
                         f"{item_params[j]:.4g} parameters), so no p value; more persons, or a smaller "
                         "min_expected, leave more groups")
    return stat, df, p, tuple(detail), tuple(notes)
