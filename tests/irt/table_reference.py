"""Plain NumPy versions of the table E-step computations, person by person, for checking the native kernels."""

from __future__ import annotations

import numpy as np


def person_log_posterior(codes, table, offsets, log_prior):
    """(N, Q): log prior + sum over answered items of the table row of the answer."""
    N, J = codes.shape
    L = np.tile(np.asarray(log_prior, dtype=float), (N, 1))
    for j in range(J):
        ok = codes[:, j] >= 0
        L[ok] += table[offsets[j] + codes[ok, j]]
    return L


def logsumexp_rows(L):
    m = L.max(axis=1, keepdims=True)
    m = np.where(np.isfinite(m), m, 0.0)
    return m[:, 0] + np.log(np.exp(L - m).sum(axis=1))


def table_posterior(codes, table, offsets, log_prior):
    L = person_log_posterior(codes, table, offsets, log_prior)
    ll = logsumexp_rows(L)
    return ll, np.exp(L - ll[:, None])


def table_estep(codes, table, offsets, log_prior):
    ll, W = table_posterior(codes, table, offsets, log_prior)
    counts = np.zeros_like(table)
    for j in range(codes.shape[1]):
        for k in range(offsets[j + 1] - offsets[j]):
            counts[offsets[j] + k] = W[codes[:, j] == k].sum(axis=0)
    return ll, counts


def table_summary(codes, table, offsets, log_prior, nodes):
    ll, W = table_posterior(codes, table, offsets, log_prior)
    mean = W @ nodes
    var = W @ (nodes * nodes) - mean * mean
    return ll, mean, np.sqrt(np.maximum(var, 0.0))


def table_information(codes, table, offsets, log_prior, scores, param_index):
    """ess = sum_i sum_q w_iq s_i(q) s_i(q)^T, outer = sum_i g_i g_i^T, grad = sum_i g_i, by explicit loops."""
    ll, W = table_posterior(codes, table, offsets, log_prior)
    P = int(param_index.max()) + 1
    N, J = codes.shape
    Q = table.shape[1]
    ess = np.zeros((P, P))
    outer = np.zeros((P, P))
    grad = np.zeros(P)
    for i in range(N):
        S = np.zeros((Q, P))
        for j in range(J):
            if codes[i, j] < 0:
                continue
            row = offsets[j] + codes[i, j]
            for a in range(param_index.shape[1]):
                if param_index[j, a] >= 0:
                    S[:, param_index[j, a]] += scores[row, :, a]
        g = W[i] @ S
        ess += (S * W[i][:, None]).T @ S
        outer += np.outer(g, g)
        grad += g
    return ess, outer, grad
