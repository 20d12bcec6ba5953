"""E-step sources: from a table of log category probabilities to log marginals and expected counts.

A source is called with the table (R x Q, row offsets[j] + k for category k
of item j), the offsets and the log prior weights of the nodes, and returns
the total log marginal likelihood and the expected counts r (R x Q).  The
in-process source runs the native table kernels over one response matrix;
the Dask source (:mod:`.distributed`) runs the same kernel on every chunk and
adds the counts in a tree.
"""

from __future__ import annotations

from typing import Any

import numpy as np

from .errors import kernel_call

__all__ = ["InProcessSource", "table_kernels", "posterior_summary", "posterior_matrix", "observed_parts"]


def table_kernels() -> Any:
    """The private native module with the table E-step kernels."""
    from . import _kernels

    return _kernels


class InProcessSource:
    """The E-step over one int32 matrix of category indices (negative = missing), in this process."""

    def __init__(self, codes: np.ndarray) -> None:
        self.codes = np.ascontiguousarray(codes, dtype=np.int32)
        self.kernels = table_kernels()

    def __call__(self, table: np.ndarray, offsets: np.ndarray, log_weights: np.ndarray) -> tuple[float, np.ndarray]:
        loglik, counts = kernel_call(self.kernels.table_estep, self.codes, table, offsets, log_weights)
        return float(np.sum(loglik)), counts


def posterior_summary(codes: np.ndarray, table: np.ndarray, offsets: np.ndarray, log_weights: np.ndarray,
                      nodes: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """(log marginal, posterior mean, posterior SD) per person."""
    k = table_kernels()
    return kernel_call(k.table_summary, np.ascontiguousarray(codes, dtype=np.int32), table, offsets, log_weights,
                       nodes)


def posterior_matrix(codes: np.ndarray, table: np.ndarray, offsets: np.ndarray,
                     log_weights: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """(log marginal, posterior weights N x Q) per person."""
    k = table_kernels()
    return kernel_call(k.table_posterior, np.ascontiguousarray(codes, dtype=np.int32), table, offsets, log_weights)


def observed_parts(codes: np.ndarray, table: np.ndarray, offsets: np.ndarray, log_weights: np.ndarray,
                   scores: np.ndarray, param_index: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """sum_i E_i[s s^T], sum_i g_i g_i^T and sum_i g_i of the complete-data scores (Louis' identity)."""
    k = table_kernels()
    return kernel_call(k.table_information, np.ascontiguousarray(codes, dtype=np.int32), table, offsets,
                       log_weights, scores, param_index)
