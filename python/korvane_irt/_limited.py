"""Limited-information fit: the first- and second-order margins, their covariance and Jacobian.

The margins of a test with items j of K_j categories (scores 0..K_j-1) are

* first order: P(x_j = k) for k = 1..K_j-1 (the full univariate margins);
* second order: E[x_j x_l] for every pair j < l (the cross products).

For 0/1 items these are the margins of Maydeu-Olivares and Joe's M2; for
polytomous items the mix (full univariate margins, bivariate cross
products) is Cai and Monroe's C2.  Every margin is the expectation of a
product over its items of one function of each item's response
(I(x = k) or x), so, items being independent given ability, every
expectation is a sum over the nodes of products of per-item conditional
moments.  The covariance of two margins that share an item needs the moment
of the product of their two functions on that item (P_k, k P_k or E[x^2]).
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

__all__ = ["MarginLayout", "layout", "margin_count", "model_margins", "person_products", "observed_margins",
           "joint_counts",
           "quadratic_statistic", "BLOCK", "blocks"]

# Rows of the margins' covariance matrix handled by one NumPy call.
BLOCK = 256
# Bytes of the persons' answered-margin indicators held at once when counting joint answers.
PERSON_BYTES = 32 << 20


@dataclass(frozen=True)
class MarginLayout:
    """Where each margin sits in the margin vector."""

    n_cat: np.ndarray  # int64 (J,)
    first_item: np.ndarray  # item of every first-order margin
    first_cat: np.ndarray  # its category k >= 1
    pair_j: np.ndarray  # items of every second-order margin, j < l
    pair_l: np.ndarray

    @property
    def n_first(self) -> int:
        return int(self.first_item.size)

    @property
    def size(self) -> int:
        return self.n_first + int(self.pair_j.size)


def margin_count(n_cat: np.ndarray) -> int:
    """Number of margins of a test: sum_j (K_j - 1) first-order plus J (J - 1) / 2 pairs."""
    n_cat = np.asarray(n_cat, dtype=np.int64)
    J = int(n_cat.size)
    return int(np.sum(n_cat - 1)) + J * (J - 1) // 2


def blocks(n: int, start: int = 0) -> list[tuple[int, int]]:
    """Consecutive (start, stop) ranges of at most BLOCK rows, from ``start`` to ``n``."""
    return [(i, min(i + BLOCK, n)) for i in range(start, n, BLOCK)]


def layout(n_cat: np.ndarray) -> MarginLayout:
    n_cat = np.asarray(n_cat, dtype=np.int64)
    fi = np.concatenate([np.full(k - 1, j) for j, k in enumerate(n_cat)]).astype(np.int64)
    fc = np.concatenate([np.arange(1, k) for k in n_cat]).astype(np.int64)
    pj, pl = np.triu_indices(n_cat.size, 1)
    return MarginLayout(n_cat, fi, fc, pj.astype(np.int64), pl.astype(np.int64))


def model_margins(lay: MarginLayout, P: np.ndarray, w: np.ndarray, dP: np.ndarray, item_index: np.ndarray,
                  n_free: int) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    """Model-implied margins, their per-person covariance Xi and the Jacobian Delta.

    Parameters
    ----------
    P : (J, Kmax, Q) category probabilities at the nodes (0 beyond an item's categories).
    w : (Q,) node weights summing to 1.
    dP : (J, Kmax, Q, m) derivatives of P with respect to each item's parameters.
    item_index : (J, m) free position of each item parameter (-1: not free).

    Returns
    -------
    pi : (s,) margins; xi : (s, s) covariance; delta : (s, n_free);
    mean, second : (J,) E[x_j] and E[x_j^2], and cross : (J, J) E[x_j x_l].
    """
    J, kmax, Q = P.shape
    k = np.arange(kmax, dtype=np.float64)
    m1 = np.einsum("jkq,k->jq", P, k)
    m2 = np.einsum("jkq,k->jq", P, k * k)
    nf = lay.n_first
    U = np.concatenate([P[lay.first_item, lay.first_cat], m1[lay.pair_j] * m1[lay.pair_l]], axis=0)
    pi = U @ w
    s = U.shape[0]
    M = np.empty((s, s))
    Uw = U * w
    for r0, r1 in blocks(s):
        np.matmul(Uw[r0:r1], U.T, out=M[r0:r1])
    pair_pos = np.full((J, J), -1, dtype=np.int64)
    pair_pos[lay.pair_j, lay.pair_l] = nf + np.arange(lay.pair_j.size)
    pair_pos[lay.pair_l, lay.pair_j] = pair_pos[lay.pair_j, lay.pair_l]
    first_start = np.concatenate([[0], np.cumsum(lay.n_cat - 1)])
    for j in range(J):
        fr = np.arange(first_start[j], first_start[j + 1])
        cats = np.arange(1, lay.n_cat[j])
        others = np.delete(np.arange(J), j)
        sr = pair_pos[j, others]
        Pj = P[j, cats]  # (K-1, Q)
        R = m1[others]  # the other item's factor of each cross product
        M[np.ix_(fr, fr)] = np.diag(Pj @ w)
        cross = (cats[:, None] * (Pj * w)) @ R.T  # E[I(x_j = k) x_j x_l]
        M[np.ix_(fr, sr)] = cross
        M[np.ix_(sr, fr)] = cross.T
        M[np.ix_(sr, sr)] = (R * (w * m2[j])) @ R.T  # E[x_j^2 x_l x_l']
    diag_pairs = nf + np.arange(lay.pair_j.size)
    M[diag_pairs, diag_pairs] = (m2[lay.pair_j] * m2[lay.pair_l]) @ w
    for r0, r1 in blocks(s):
        M[r0:r1] -= pi[r0:r1, None] * pi[None, :]
    xi = M

    # Jacobian: first order d P_jk, second order d m1_j * m1_l + m1_j * d m1_l
    m = dP.shape[3]
    dm1 = np.einsum("jkqp,k->jqp", dP, k)
    d_first = np.einsum("iqp,q->ip", dP[lay.first_item, lay.first_cat], w)  # (nf, m)
    A = np.einsum("jqp,lq->jlp", dm1 * w[None, :, None], m1)  # d/d(params of j) of E[x_j x_l]
    delta = np.zeros((lay.size, n_free))
    rows_first = np.arange(nf)
    _scatter(delta, rows_first, item_index[lay.first_item], d_first)
    rows_pair = nf + np.arange(lay.pair_j.size)
    _scatter(delta, rows_pair, item_index[lay.pair_j], A[lay.pair_j, lay.pair_l])
    _scatter(delta, rows_pair, item_index[lay.pair_l], A[lay.pair_l, lay.pair_j])
    del m
    mean = m1 @ w
    second = m2 @ w
    cross_all = (m1 * w) @ m1.T
    np.fill_diagonal(cross_all, second)
    return pi, xi, delta, mean, cross_all


def _scatter(delta: np.ndarray, rows: np.ndarray, index: np.ndarray, values: np.ndarray) -> None:
    """delta[row, index[row, p]] += values[row, p] for every free index."""
    r = np.broadcast_to(rows[:, None], index.shape)
    ok = index >= 0
    np.add.at(delta, (r[ok], index[ok]), values[ok])


def person_products(X: np.ndarray) -> dict[str, np.ndarray]:
    """Item-by-item sums over the persons, added group of persons by group: with R the answered indicator
    and x the score (0 where missing), "n" = R'R, "x" = x'R, "xx" = (x*x)'R and "cross" = x'x.

    Every entry is a sum of integers, exact in float64, so the grouping does not change it.
    """
    J = X.shape[1]
    out = {k: np.zeros((J, J)) for k in ("n", "x", "xx", "cross")}
    step = max(1, PERSON_BYTES // (8 * max(J * J, 1)))
    for p0 in range(0, X.shape[0], step):
        part = X[p0:p0 + step]
        answered = part >= 0
        R = answered.astype(np.float64)
        x = np.where(answered, part, 0).astype(np.float64)
        out["n"] += R.T @ R
        out["x"] += x.T @ R
        out["xx"] += (x * x).T @ R
        out["cross"] += x.T @ x
    return out


def observed_margins(lay: MarginLayout, X: np.ndarray) -> tuple[np.ndarray, np.ndarray, dict[str, np.ndarray]]:
    """Observed margins from the persons who answered (pairwise available), and the counts behind them.

    Returns the margins p (s,), the number of persons behind each margin
    (s,), and the item-by-item sums of :func:`person_products`.
    """
    answered = X >= 0
    products = person_products(X)
    n_pair = products["n"]
    n_item = np.diagonal(n_pair).copy()
    first = np.empty(lay.n_first)
    for j in range(lay.n_cat.size):
        sel = lay.first_item == j
        counts = np.bincount(X[answered[:, j], j], minlength=int(lay.n_cat[j]))
        first[sel] = counts[1:] / max(n_item[j], 1.0)
    xx = products["cross"]
    with np.errstate(invalid="ignore", divide="ignore"):
        second = xx[lay.pair_j, lay.pair_l] / n_pair[lay.pair_j, lay.pair_l]
    p = np.concatenate([first, second])
    n = np.concatenate([n_item[lay.first_item], n_pair[lay.pair_j, lay.pair_l]])
    return p, n, products


def joint_counts(lay: MarginLayout, X: np.ndarray) -> np.ndarray | None:
    """Persons who answered every item of both margins a and b, for every pair (None: everyone answered all).

    The persons with a missing answer are taken in groups small enough that
    their indicator matrix stays within a few tens of megabytes, and each
    group adds its counts block of rows by block of rows.
    """
    answered = X >= 0
    incomplete = ~answered.all(axis=1)
    if not incomplete.any():
        return None
    s = lay.size
    counts = np.full((s, s), float((~incomplete).sum()))
    rows = np.flatnonzero(incomplete)
    step = max(1, PERSON_BYTES // (4 * max(s, 1)))
    for p0 in range(0, rows.size, step):
        R = answered[rows[p0:p0 + step]].astype(np.float32)
        V = np.concatenate([R[:, lay.first_item], R[:, lay.pair_j] * R[:, lay.pair_l]], axis=1)
        for r0, r1 in blocks(s):
            counts[r0:r1] += V[:, r0:r1].T @ V
    return counts


def _cholesky_in_place(A: np.ndarray) -> list[np.ndarray]:
    """Overwrite the lower triangle of the symmetric matrix A with its Cholesky factor L (A = L L').

    A right-looking block algorithm: factor a diagonal block, multiply the
    panel below it by the inverse of that block's factor, update the trailing
    lower triangle block row by block row.  Returns the inverses of the
    diagonal blocks' factors (for :func:`_forward_in_place`).  Raises
    numpy.linalg.LinAlgError when A is not positive definite.
    """
    n = A.shape[0]
    inverses = []
    for k0, k1 in blocks(n):
        L11 = np.linalg.cholesky(A[k0:k1, k0:k1])
        A[k0:k1, k0:k1] = L11
        inv = np.linalg.inv(L11)
        inverses.append(inv)
        if k1 == n:
            break
        for i0, i1 in blocks(n, k1):
            A[i0:i1, k0:k1] = A[i0:i1, k0:k1] @ inv.T
        for i0, i1 in blocks(n, k1):
            A[i0:i1, k1:i1] -= A[i0:i1, k0:k1] @ A[k1:i1, k0:k1].T
    return inverses


def _forward_in_place(L: np.ndarray, inverses: list[np.ndarray], B: np.ndarray) -> None:
    """Overwrite B with L^-1 B, L the lower triangle of a matrix factored by :func:`_cholesky_in_place`."""
    n = L.shape[0]
    for (k0, k1), inv in zip(blocks(n), inverses):
        if k0:
            B[k0:k1] -= L[k0:k1, :k0] @ B[:k0]
        B[k0:k1] = inv @ B[k0:k1]


def quadratic_statistic(e: np.ndarray, sigma: np.ndarray, delta: np.ndarray) -> tuple[float, bool]:
    """e' (S^-1 - S^-1 D (D' S^-1 D)^-1 D' S^-1) e, the residual after the model's directions are projected out.

    ``sigma`` is overwritten (by its Cholesky factor).  With S = L L' and
    z = L^-1 e, Z = L^-1 D the statistic is |z|^2 - b' H^-1 b with b = Z' z
    and H = Z' Z.  Returns the statistic and whether a pseudo-inverse had to
    replace a singular matrix.
    """
    singular = False
    d = np.diagonal(sigma)
    top = float(np.max(d)) if d.size else 0.0
    keep = d > 1e-13 * top
    if not keep.all():
        # margins without variance (a category nobody chose, under the independence model): their
        # residual is 0 and the pseudo-inverse leaves them out, so the statistic is that of the others
        singular = True
        idx = np.flatnonzero(keep)
        reduced = np.empty((idx.size, idx.size))
        for r0, r1 in blocks(idx.size):
            reduced[r0:r1] = sigma[idx[r0:r1]][:, idx]
        sigma, e, delta = reduced, e[idx], delta[idx]
    rhs = np.column_stack([e, delta])
    # the factorisation leaves the strict upper triangle outside the diagonal blocks as it was
    diagonal = [sigma[k0:k1, k0:k1].copy() for k0, k1 in blocks(sigma.shape[0])]
    inverses: list[np.ndarray] = []
    try:
        inverses = _cholesky_in_place(sigma)
    except np.linalg.LinAlgError:
        singular = True
    if singular:
        # a margin without variance (a category nobody can choose): restore the matrix, then one
        # call outside the blocks
        for (k0, k1), block in zip(blocks(sigma.shape[0]), diagonal):
            sigma[k0:k1, k0:k1] = block
            sigma[k0:k1, :k0] = sigma[:k0, k0:k1].T
        sol = np.linalg.pinv(sigma, hermitian=True) @ rhs
        q = float(e @ sol[:, 0])
        b = delta.T @ sol[:, 0]
        H = delta.T @ sol[:, 1:]
    else:
        _forward_in_place(sigma, inverses, rhs)
        z, Z = rhs[:, 0], rhs[:, 1:]
        q = float(z @ z)
        b = Z.T @ z
        H = np.zeros((Z.shape[1], Z.shape[1]))
        for r0, r1 in blocks(Z.shape[0]):
            H += Z[r0:r1].T @ Z[r0:r1]
    if delta.shape[1]:
        try:
            corr = float(b @ np.linalg.solve(H, b))
        except np.linalg.LinAlgError:
            corr = float(b @ np.linalg.pinv(H, hermitian=True) @ b)
            singular = True
        q -= corr
    return q, singular
