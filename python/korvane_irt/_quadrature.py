"""The ability grid used by every marginal computation of the package."""

from __future__ import annotations

import numpy as np

from .errors import ParameterError

__all__ = ["normal_grid", "DEFAULT_NODES", "DEFAULT_LIMIT"]

DEFAULT_NODES = 61
DEFAULT_LIMIT = 6.0


def normal_grid(n_nodes: int = DEFAULT_NODES, limit: float = DEFAULT_LIMIT) -> tuple[np.ndarray, np.ndarray]:
    """Equally spaced nodes on [-limit, limit] with standard-normal weights summing to 1.

    The trapezoid rule on an equally spaced grid integrates smooth functions
    against the normal density very accurately, so these weights put the
    ability distribution on the N(0, 1) scale the literature reports.

    Parameters
    ----------
    n_nodes : int, default 61
        Number of nodes, at least 5.
    limit : float, default 6.0
        Half-width of the grid.

    Returns
    -------
    nodes : numpy.ndarray
        float64, shape (n_nodes,).
    weights : numpy.ndarray
        float64, shape (n_nodes,), proportional to exp(-nodes**2 / 2), summing to 1.

    Raises
    ------
    ParameterError
        Fewer than 5 nodes, or a non-positive or non-finite limit.
    """
    if isinstance(n_nodes, bool) or not isinstance(n_nodes, (int, np.integer)):
        raise ParameterError(f"n_quadpts must be an integer, not {n_nodes!r}")
    if n_nodes < 5:
        raise ParameterError(
            f"n_quadpts={n_nodes} is too few quadrature nodes to integrate over the ability "
            "distribution; use at least 5 (the default is 61)"
        )
    limit = float(limit)
    if not np.isfinite(limit) or limit <= 0:
        raise ParameterError(f"the grid limit must be a positive number, not {limit}")
    nodes = np.linspace(-limit, limit, int(n_nodes))
    density = np.exp(-0.5 * nodes * nodes)
    return nodes, density / density.sum()
