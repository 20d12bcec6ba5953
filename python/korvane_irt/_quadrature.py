"""The ability grid used by every marginal computation of the package."""

from __future__ import annotations

import numpy as np

from ._checks import MAX_ABILITY, check_quadpts
from .errors import ParameterError

__all__ = ["normal_grid", "kernel_weights", "DEFAULT_NODES", "DEFAULT_LIMIT"]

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
        Number of nodes, 5 to 2,000.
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
        Fewer than 5 or more than 2,000 nodes, or a non-positive or non-finite limit.
    """
    n_nodes = check_quadpts(n_nodes)
    try:
        limit = float(limit)
    except (TypeError, ValueError):
        raise ParameterError(f"the grid limit must be a positive number, not {limit!r}") from None
    if not np.isfinite(limit) or limit <= 0 or limit > MAX_ABILITY:
        raise ParameterError(f"the grid limit must be a positive number of at most {MAX_ABILITY:g} (abilities are "
                             f"on the N(0, 1) scale), not {limit}")
    nodes = np.linspace(-limit, limit, int(n_nodes))
    density = np.exp(-0.5 * nodes * nodes)
    return nodes, density / density.sum()


def kernel_weights(nodes: np.ndarray, kernel_adds_normal_density: bool) -> np.ndarray:
    """Quadrature weights that give a kernel the N(0, 1) ability prior.

    Some kernels (``e_step_complete``, ``cat_eap_update``, the CAT simulation)
    multiply the likelihood by the standard-normal density themselves; others
    (``compute_eap_scores``, the EM and bootstrap fits) take the prior from
    the weights alone.  Passing normal weights to the first kind would square
    the density, an N(0, 1/2) prior.

    Parameters
    ----------
    nodes : numpy.ndarray
        The grid.
    kernel_adds_normal_density : bool
        True for the kernels that add the density themselves.

    Returns
    -------
    numpy.ndarray
        Equal weights (all 1) for the first kind; weights proportional to
        exp(-nodes**2 / 2) for the second, scaled up so that the 1e-10 those
        kernels add to every weight is negligible in the tails.
    """
    nodes = np.asarray(nodes, dtype=np.float64)
    if kernel_adds_normal_density:
        return np.ones_like(nodes)
    return np.exp(-0.5 * nodes * nodes) * 1e100
