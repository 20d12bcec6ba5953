"""An item bank of any mix of families: the per-item parameters and what follows from them.

The bank is the model's items without any fit information: for every item
its family, its number of categories, the original response codes of its
categories and its slope-intercept parameters.  Everything a model computes
from its items alone lives here, vectorised over the items of one family and
number of categories at a time (a *group*): the table of log category
probabilities on a grid that the E-step needs, category curves, item
information, the derivatives scoring needs, and simulation.
"""

from __future__ import annotations

from dataclasses import dataclass
from functools import cached_property
from typing import Iterator

import numpy as np

from .families import Family, get_family

__all__ = ["ItemBank", "Group"]


@dataclass(frozen=True)
class Group:
    """Items of one family with one number of categories (positions into the bank)."""

    family: Family
    n_cat: int
    items: np.ndarray  # int64 positions of the items in the bank


@dataclass(frozen=True, eq=False)
class ItemBank:
    """The items of a model.

    Attributes
    ----------
    families : tuple of str
        Registered family name of every item.
    n_categories : tuple of int
        Number of response categories K of every item.
    params : tuple of numpy.ndarray
        Slope-intercept parameters of every item (float64, one vector each).
    item_names : tuple of str
        Item names.
    labels : tuple of tuple of int
        The original response code of each category of every item (category
        0 is the lowest code).
    """

    families: tuple[str, ...]
    n_categories: tuple[int, ...]
    params: tuple[np.ndarray, ...]
    item_names: tuple[str, ...]
    labels: tuple[tuple[int, ...], ...]

    # ---------------------------------------------------------------- layout
    @property
    def n_items(self) -> int:
        return len(self.families)

    @cached_property
    def offsets(self) -> np.ndarray:
        """int64 (n_items + 1,): row of each item's category 0 in a category table."""
        out = np.zeros(self.n_items + 1, dtype=np.int64)
        np.cumsum(np.asarray(self.n_categories, dtype=np.int64), out=out[1:])
        return out

    @cached_property
    def groups(self) -> tuple[Group, ...]:
        """The items grouped by (family, number of categories), in order of first appearance."""
        order: dict[tuple[str, int], list[int]] = {}
        for j, (fam, k) in enumerate(zip(self.families, self.n_categories)):
            order.setdefault((fam, k), []).append(j)
        return tuple(Group(get_family(f), k, np.asarray(idx, dtype=np.int64)) for (f, k), idx in order.items())

    def group_params(self, group: Group) -> np.ndarray:
        """float64 (n, p): the parameters of a group's items, one row per item."""
        return np.stack([self.params[j] for j in group.items]).astype(np.float64, copy=False)

    def rows(self, group: Group) -> np.ndarray:
        """int64 (n, K): the category-table rows of a group's items."""
        return self.offsets[group.items][:, None] + np.arange(group.n_cat)

    @property
    def is_dichotomous(self) -> bool:
        return all(k == 2 for k in self.n_categories)

    def with_params(self, params: tuple[np.ndarray, ...]) -> "ItemBank":
        return ItemBank(self.families, self.n_categories, params, self.item_names, self.labels)

    def subset(self, items: np.ndarray) -> "ItemBank":
        idx = [int(j) for j in items]
        return ItemBank(tuple(self.families[j] for j in idx), tuple(self.n_categories[j] for j in idx),
                        tuple(self.params[j] for j in idx), tuple(self.item_names[j] for j in idx),
                        tuple(self.labels[j] for j in idx))

    # ------------------------------------------------------------ tables
    def log_table(self, nodes: np.ndarray) -> np.ndarray:
        """float64 (R, Q), C-contiguous: log P(category k of item j | node q) in row offsets[j] + k."""
        nodes = np.asarray(nodes, dtype=np.float64)
        table = np.empty((int(self.offsets[-1]), nodes.size))
        for g in self.groups:
            lp = g.family.log_prob(self.group_params(g), g.n_cat, nodes)
            table[self.rows(g).ravel()] = lp.reshape(-1, nodes.size)
        return table

    def score_table(self, nodes: np.ndarray) -> tuple[np.ndarray, int]:
        """Derivatives of the log category probabilities with respect to each item's parameters.

        Returns
        -------
        scores : numpy.ndarray
            float64 (R, Q, m): row offsets[j] + k holds d log P_k(theta_q) / d params_j.
        m : int
            The largest number of parameters of an item (unused columns are 0).
        """
        m = max(len(p) for p in self.params)
        out = np.zeros((int(self.offsets[-1]), nodes.size, m))
        for g in self.groups:
            # The families compute second derivatives too (n x K x Q x p x p
            # numbers): a few items at a time keeps that bounded.
            params, rows = self.group_params(g), self.rows(g)
            p = params.shape[1]
            step = max(1, int((64 << 20) // (8.0 * g.n_cat * nodes.size * p * (p + 1))))
            for lo in range(0, params.shape[0], step):
                _, d1, _ = g.family.param_derivatives(params[lo:lo + step], g.n_cat, nodes)
                out[rows[lo:lo + step].ravel(), :, :p] = d1.reshape(-1, nodes.size, p)
        return out, m

    def iter_curves(self, theta: np.ndarray) -> Iterator[tuple[Group, np.ndarray, np.ndarray, np.ndarray]]:
        """(group, P, dP/dtheta, d2P/dtheta2) per group, each (n, K, T)."""
        for g in self.groups:
            P, dP, d2P = g.family.theta_derivatives(self.group_params(g), g.n_cat, theta)
            yield g, P, dP, d2P

    def iter_probabilities(self, theta: np.ndarray) -> Iterator[tuple[Group, np.ndarray]]:
        """(group, P) per group, P (n, K, T): the category probabilities alone, without derivatives."""
        for g in self.groups:
            yield g, np.exp(g.family.log_prob(self.group_params(g), g.n_cat, theta))

    def category_probabilities(self, theta: np.ndarray) -> np.ndarray:
        """float64 (T, n_items, K_max): P(category k | theta), NaN beyond an item's categories."""
        out = np.full((theta.size, self.n_items, max(self.n_categories)), np.nan)
        for g, P in self.iter_probabilities(theta):
            out[:, g.items, :g.n_cat] = np.transpose(P, (2, 0, 1))
        return out

    def expected_scores(self, theta: np.ndarray) -> np.ndarray:
        """float64 (T, n_items): the expected category (0..K-1) of every item."""
        out = np.empty((theta.size, self.n_items))
        for g, P in self.iter_probabilities(theta):
            out[:, g.items] = np.einsum("nkt,k->tn", P, np.arange(g.n_cat, dtype=np.float64))
        return out

    def information(self, theta: np.ndarray) -> np.ndarray:
        """float64 (T, n_items): Fisher information sum_k P'_k^2 / P_k of every item."""
        out = np.empty((theta.size, self.n_items))
        for g, P, dP, _ in self.iter_curves(theta):
            with np.errstate(divide="ignore", invalid="ignore"):
                terms = np.where(P > 0, dP * dP / P, 0.0)
            out[:, g.items] = terms.sum(axis=1).T
        return out

    # ----------------------------------------------------------- persons
    def person_derivatives(self, X: np.ndarray, theta: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        """Per person at ``theta`` (one value each), over the items that person answered.

        Returns d log L / d theta, the test information I(theta) and dI/dtheta,
        each float64 (n_persons,).  ``X`` holds category indices (negative =
        missing).
        """
        score = np.zeros(theta.size)
        info = np.zeros(theta.size)
        dinfo = np.zeros(theta.size)
        for g, P, dP, d2P in self.iter_curves(theta):
            codes = X[:, g.items]  # persons x n
            answered = codes >= 0
            k = np.where(answered, codes, 0)
            n_idx = np.arange(g.items.size)[None, :]
            t_idx = np.arange(theta.size)[:, None]
            Px = P[n_idx, k, t_idx]
            dPx = dP[n_idx, k, t_idx]
            with np.errstate(divide="ignore", invalid="ignore"):
                s = np.where(answered, dPx / Px, 0.0)
                Pt = np.transpose(P, (2, 0, 1))  # T x n x K
                dPt = np.transpose(dP, (2, 0, 1))
                d2Pt = np.transpose(d2P, (2, 0, 1))
                ok = Pt > 0
                inf_j = np.where(ok, dPt * dPt / Pt, 0.0).sum(axis=2)
                # d/dtheta of sum_k P'^2 / P = sum_k (2 P' P'' / P - P'^3 / P^2)
                dinf_j = np.where(ok, 2.0 * dPt * d2Pt / Pt - dPt ** 3 / (Pt * Pt), 0.0).sum(axis=2)
            score += s.sum(axis=1)
            info += np.where(answered, inf_j, 0.0).sum(axis=1)
            dinfo += np.where(answered, dinf_j, 0.0).sum(axis=1)
        return score, info, dinfo

    def simulate(self, theta: np.ndarray, seed: int) -> np.ndarray:
        """int32 (T, n_items) of category indices drawn from the model at every ability."""
        rng = np.random.Generator(np.random.PCG64(seed))
        u = rng.random((theta.size, self.n_items))
        out = np.empty((theta.size, self.n_items), dtype=np.int32)
        for g, P in self.iter_probabilities(theta):
            cum = np.cumsum(np.transpose(P, (2, 0, 1)), axis=2)  # T x n x K
            cum[..., -1] = np.inf
            out[:, g.items] = (u[:, g.items, None] >= cum).sum(axis=2).astype(np.int32)
        return out

    def to_labels(self, X: np.ndarray) -> np.ndarray:
        """Category indices (negative = missing) back to the original response codes (missing = -1)."""
        out = np.full(X.shape, -1, dtype=np.int32)
        for j, lab in enumerate(self.labels):
            col = X[:, j]
            ok = col >= 0
            out[ok, j] = np.asarray(lab, dtype=np.int32)[col[ok]]
        return out
