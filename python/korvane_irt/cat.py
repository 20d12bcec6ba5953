"""Simulation of computerized adaptive tests (CAT) from a fitted item bank.

Each simulated examinee takes a maximum-information adaptive test: the next
item is the most informative one at the current EAP estimate, the response is
drawn from the model at the examinee's true ability, the EAP estimate is
updated after every item, and the test stops once the posterior standard
deviation reaches the target (after at least ``min_items`` items) or after
``max_items`` items.  The runs themselves are done by the korvane kernel
``cat_simulate_batch``; this module sets up the prior, the seeds and the
chunks, and summarises the runs by ability.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import numpy as np
from numpy.typing import ArrayLike

import korvane

from ._checks import MAX_ABILITY, MAX_QUADPTS, check_count, check_memory
from ._checks import check_seed as _check_seed
from ._progress import run_chunked
from ._tables import make_table
from ._dasktypes import is_dask_collection as _is_dask_array
from ._require import require_dichotomous
from .errors import ParameterError, kernel_call

__all__ = ["CATResult", "simulate_cat", "cat_grid"]

# The kernel seeds run (person p, replication r) of one call from
# seed + 1000 * p + r, so replications beyond 1000 would repeat the streams of
# the next person.  Replications are therefore issued in blocks of at most
# this many, each block with its own seed range (see _run_seed).
_REPLICATION_BLOCK = 1000
_U64 = 2**64
# Simulated tests (abilities x replications) of one call: a billion tests
# estimate any bias or standard error far more closely than the bank is known.
_MAX_TESTS = 1_000_000_000
# Bytes kept per simulated test: estimate, SE, length, true ability and their
# flattened and grouped copies in the summary.
_BYTES_PER_TEST = 64


def cat_grid(n_points: int = 81, limit: float = 5.0) -> tuple[np.ndarray, np.ndarray]:
    """Ability grid for the EAP updates of the adaptive-test kernels.

    The CAT kernels add the standard-normal log density to the log of the
    weights they are given, so equal weights give the N(0, 1) ability prior of
    the model (normal weights would square the prior into N(0, 1/2)).

    Parameters
    ----------
    n_points : int, default 81
        Number of equally spaced nodes.
    limit : float, default 5.0
        The grid runs from ``-limit`` to ``limit``.

    Returns
    -------
    nodes, weights : numpy.ndarray
        float64 nodes and equal weights summing to 1.
    """
    n_points = check_count(n_points, "n_points", 2, MAX_QUADPTS, "more nodes do not change the EAP updates")
    try:
        limit = float(limit)
    except (TypeError, ValueError):
        raise ParameterError(f"limit must be a positive number, got {limit!r}") from None
    if not (np.isfinite(limit) and limit > 0):
        raise ParameterError(f"limit must be a positive finite number, got {limit}")
    nodes = np.linspace(-float(limit), float(limit), int(n_points))
    weights = np.full(nodes.shape, 1.0 / nodes.size)
    return nodes, weights


def _bank(model: Any) -> tuple[np.ndarray, np.ndarray]:
    """Slopes and locations of a model for the 2PL CAT kernels."""
    guessing = getattr(model, "guessing", None)
    if guessing is not None and np.any(np.asarray(guessing) != 0.0):
        raise ParameterError(
            "adaptive tests are simulated under the 2PL model, but this model has lower "
            "asymptotes (3PL); fit a 1PL or 2PL model for the CAT simulation"
        )
    a = np.ascontiguousarray(model.discrimination, dtype=np.float64)
    b = np.ascontiguousarray(model.difficulty, dtype=np.float64)
    if a.ndim != 1 or a.shape != b.shape:
        raise ParameterError("the model's discrimination and difficulty must be 1-D vectors of one length")
    if not (np.isfinite(a).all() and np.isfinite(b).all()):
        raise ParameterError("the model has non-finite item parameters; refit or check it")
    return a, b


def _count(value: Any, name: str, lowest: int) -> int:
    """A count the kernels take as int32: from ``lowest`` to 2**31 - 1."""
    return check_count(value, name, lowest, int(np.iinfo(np.int32).max), "the kernels count in 32 bits")


def check_seed(seed: Any) -> int:
    """A base seed of the stochastic kernels, from 0 to 2**64 - 1, as a Python int (ParameterError otherwise)."""
    return _check_seed(seed)


def _abilities(values: ArrayLike, name: str) -> np.ndarray:
    try:
        out = np.array(values, dtype=np.float64, copy=True).reshape(-1) if np.ndim(values) <= 1 else None
    except (TypeError, ValueError):
        raise ParameterError(f"{name} must be numbers (abilities), not {type(values).__name__} "
                             "holding other values") from None
    if out is None:
        raise ParameterError(f"{name} must be a number or a 1-D sequence of abilities")
    if out.size == 0:
        raise ParameterError(f"{name} is empty; give at least one ability")
    if not np.isfinite(out).all():
        raise ParameterError(f"{name} holds NaN or infinite abilities; give finite values")
    if np.abs(out).max() > MAX_ABILITY:
        raise ParameterError(f"{name} holds abilities beyond ±{MAX_ABILITY:g}; abilities are on the N(0, 1) scale")
    return out


def _run_seed(seed: int, n_abilities: int, block: int, first: int) -> int:
    """Seed of a kernel call covering abilities ``first, ...`` in replication block ``block``.

    Run (ability p, replication r) with r = 1000 * k + s gets the stream
    seed + 1000 * (n_abilities * k + p) + s, distinct for every run; for at
    most 1000 replications this is the kernel's own seed + 1000 * p + r.
    """
    return (seed + _REPLICATION_BLOCK * (n_abilities * block + first)) % _U64


@dataclass(frozen=True, repr=False)
class CATResult:
    """Runs of a simulated adaptive-test design and their summary by ability.

    Attributes
    ----------
    theta : numpy.ndarray
        True ability of every run, shape (n_runs,); runs of one ability are
        consecutive (ability-major order).
    theta_hat : numpy.ndarray
        Final EAP estimate of every run.
    se : numpy.ndarray
        Final posterior standard deviation of every run.
    n_items : numpy.ndarray
        Number of items administered in every run (int32).
    replication : numpy.ndarray
        Replication number of every run within its ability (int64).
    abilities : numpy.ndarray
        The distinct simulated abilities in order of first appearance
        (the grid, or the given true abilities).
    design : str
        ``"grid"`` (replications at fixed abilities) or ``"theta"`` (given true
        abilities, summarised in ability bins).
    group_theta, n_runs, bias, rmse, mean_items, mean_se : numpy.ndarray
        The conditional summary: per grid point (or ability bin) the mean true
        ability, the number of runs, the bias (mean of ``theta_hat - theta``),
        the root mean squared error, the mean test length and the mean final
        standard error.
    se_target, min_items, max_items, replications, seed : float or int
        The design settings.
    bank_size : int
        Number of items in the bank.
    """

    theta: np.ndarray
    theta_hat: np.ndarray
    se: np.ndarray
    n_items: np.ndarray
    replication: np.ndarray
    abilities: np.ndarray
    design: str
    group_theta: np.ndarray
    n_runs: np.ndarray
    bias: np.ndarray
    rmse: np.ndarray
    mean_items: np.ndarray
    mean_se: np.ndarray
    se_target: float
    min_items: int
    max_items: int
    replications: int
    seed: int
    bank_size: int

    @property
    def table(self) -> Any:
        """Conditional summary: theta, n_runs, bias, rmse, mean_items, mean_se (one row per ability)."""
        return make_table(
            {
                "theta": self.group_theta,
                "n_runs": self.n_runs,
                "bias": self.bias,
                "rmse": self.rmse,
                "mean_items": self.mean_items,
                "mean_se": self.mean_se,
            }
        )

    @property
    def runs(self) -> Any:
        """Every run: theta, replication, theta_hat, se, n_items."""
        return make_table(
            {
                "theta": self.theta,
                "replication": self.replication,
                "theta_hat": self.theta_hat,
                "se": self.se,
                "n_items": self.n_items,
            }
        )

    @property
    def overall_rmse(self) -> float:
        """Root mean squared error over all runs."""
        return float(np.sqrt(np.mean((self.theta_hat - self.theta) ** 2)))

    @property
    def overall_mean_items(self) -> float:
        """Mean test length over all runs."""
        return float(np.mean(self.n_items))

    def __repr__(self) -> str:
        lines = [
            f"CATResult: {self.theta.size} simulated adaptive tests ({self.design} design, bank of {self.bank_size} items)",
            f"  stop at SE <= {self.se_target:g} after {self.min_items} to {self.max_items} items; seed {self.seed}",
            f"  overall RMSE {self.overall_rmse:.4f}, mean length {self.overall_mean_items:.2f}, "
            f"mean bias {float(np.mean(self.theta_hat - self.theta)):+.4f}",
            f"  {'theta':>8} {'runs':>6} {'bias':>9} {'rmse':>8} {'items':>7} {'se':>7}",
        ]
        for row in zip(self.group_theta, self.n_runs, self.bias, self.rmse, self.mean_items, self.mean_se):
            t, n, bias, rmse, k, se = row
            lines.append(f"  {t:8.3f} {int(n):6d} {bias:+9.4f} {rmse:8.4f} {k:7.2f} {se:7.4f}")
        return "\n".join(lines)

    __str__ = __repr__


def _summarise(
    theta: np.ndarray, theta_hat: np.ndarray, se: np.ndarray, n_items: np.ndarray, groups: np.ndarray, n_groups: int
) -> tuple[np.ndarray, ...]:
    counts = np.bincount(groups, minlength=n_groups).astype(np.int64)
    with np.errstate(invalid="ignore", divide="ignore"):
        mean_theta = np.bincount(groups, theta, n_groups) / counts
        bias = np.bincount(groups, theta_hat - theta, n_groups) / counts
        mse = np.bincount(groups, (theta_hat - theta) ** 2, n_groups) / counts
        mean_items = np.bincount(groups, n_items.astype(np.float64), n_groups) / counts
        mean_se = np.bincount(groups, se, n_groups) / counts
    return mean_theta, counts, bias, np.sqrt(mse), mean_items, mean_se


def simulate_cat(
    model: Any,
    theta: ArrayLike | None = None,
    *,
    grid: ArrayLike | None = None,
    se_target: float = 0.3,
    min_items: int = 1,
    max_items: int | None = None,
    replications: int | None = None,
    seed: int = 0,
    bins: int | ArrayLike = 10,
    n_quad: int = 81,
    chunk_size: int | None = None,
    progress: bool = False,
) -> CATResult:
    """Simulate adaptive tests from a fitted item bank.

    Give either true abilities (``theta``, for instance a sample from the
    population) or fixed abilities (``grid``) at which every design property
    is estimated from ``replications`` runs.  Abilities are estimated by EAP
    under the model's N(0, 1) prior on an equally spaced grid of ``n_quad``
    nodes from -5 to 5.

    Parameters
    ----------
    model : IRTModel
        A fitted 1PL or 2PL model (its slopes and locations form the bank).
    theta : array-like, optional
        True abilities, one run each per replication; a Dask array is run
        chunk by chunk (:func:`korvane_irt.distributed.simulate_cat`).
    grid : array-like, optional
        Fixed abilities (default ``numpy.linspace(-3, 3, 13)`` when neither
        ``theta`` nor ``grid`` is given).
    se_target : float, default 0.3
        A test stops as soon as the posterior SD is at or below this value
        (``numpy.inf`` for fixed-length tests of ``min_items`` items).
    min_items : int, default 1
        Items given before the SE rule may stop a test.
    max_items : int, optional
        Longest test; default the whole bank.
    replications : int, optional
        Runs per ability; default 1 for ``theta`` and 200 for ``grid``.
    seed : int, default 0
        Base seed; the same arguments give the same runs, whatever
        ``chunk_size``.
    bins : int or array-like, default 10
        For ``theta``: the conditional table groups runs into this many bins
        of equal numbers of examinees (or at the given bin edges).  Ignored for
        ``grid``, which is summarised per grid point.
    n_quad : int, default 81
        Nodes of the EAP grid.
    chunk_size : int, optional
        Abilities per kernel call; the progress bar and Ctrl-C act between calls.
    progress : bool, default False
        Show a progress bar (tqdm when installed) while stderr is a terminal.

    Returns
    -------
    CATResult
        Every run and the conditional bias / RMSE / mean length table
        (``.table``; every run in ``.runs``).

    Raises
    ------
    ParameterError
        For a 3PL bank, both or invalid abilities, or invalid stopping rules.

    Examples
    --------
    >>> result = simulate_cat(model, grid=[-2, 0, 2], se_target=0.4, replications=100)
    >>> result.table  # doctest: +SKIP
    """
    require_dichotomous(model, "simulate_cat")
    if _is_dask_array(theta):
        from . import distributed

        return distributed.simulate_cat(model, theta, se_target=se_target, min_items=min_items,
                                        max_items=max_items, replications=replications, seed=seed,
                                        bins=bins, n_quad=n_quad)
    a, b = _bank(model)
    if theta is not None and grid is not None:
        raise ParameterError("give either theta (true abilities) or grid (fixed abilities), not both")
    design = "theta" if theta is not None else "grid"
    abilities = _abilities(theta if theta is not None else (np.linspace(-3.0, 3.0, 13) if grid is None else grid),
                           "theta" if design == "theta" else "grid")
    if replications is None:
        replications = 1 if design == "theta" else 200
    replications = _count(replications, "replications", 1)
    min_items = _count(min_items, "min_items", 0)
    max_items = a.size if max_items is None else _count(max_items, "max_items", 1)
    if min_items > max_items:
        raise ParameterError(f"min_items ({min_items}) is larger than max_items ({max_items})")
    try:
        se_target = float(se_target)
    except (TypeError, ValueError):
        raise ParameterError(f"se_target must be a number, got {se_target!r}") from None
    if not se_target > 0.0:
        raise ParameterError(f"se_target must be positive (numpy.inf for fixed-length tests), got {se_target}")
    seed = check_seed(seed)
    n_quad = check_count(n_quad, "n_quad", 2, MAX_QUADPTS, "more nodes do not change the EAP updates")
    nodes, weights = cat_grid(n_quad)

    n_abilities = abilities.size
    n_tests = n_abilities * replications
    design_size = f"{n_abilities:,} abilities x replications={replications:,}"
    if n_tests > _MAX_TESTS:
        raise ParameterError(f"{design_size} is {n_tests:,} adaptive tests, more than the {_MAX_TESTS:,} one call "
                             "simulates; use fewer replications or abilities")
    check_memory(float(n_tests) * _BYTES_PER_TEST, f"{design_size} adaptive tests",
                 "use fewer replications or abilities")
    n_blocks = -(-replications // _REPLICATION_BLOCK)
    out_hat = np.empty((n_abilities, replications))
    out_se = np.empty((n_abilities, replications))
    out_k = np.empty((n_abilities, replications), dtype=np.int32)

    def work(start: int, stop: int) -> None:
        # Units are (replication block, ability) pairs, block-major.
        unit = start
        while unit < stop:
            block, first = divmod(unit, n_abilities)
            last = min(n_abilities, first + (stop - unit))
            lo = block * _REPLICATION_BLOCK
            reps = min(_REPLICATION_BLOCK, replications - lo)
            hat, se, k, _ = kernel_call(
                korvane.cat_simulate_batch,
                abilities[first:last], a, b, nodes, weights,
                se_target, int(max_items), int(min_items), int(reps),
                _run_seed(seed, n_abilities, block, first),
            )
            out_hat[first:last, lo:lo + reps] = hat.reshape(last - first, reps)
            out_se[first:last, lo:lo + reps] = se.reshape(last - first, reps)
            out_k[first:last, lo:lo + reps] = k.reshape(last - first, reps)
            unit += last - first

    run_chunked(work, n_blocks * n_abilities, chunk_size=chunk_size, progress=progress, desc="adaptive tests")

    true = np.repeat(abilities, replications)
    hat_flat, se_flat, k_flat = out_hat.reshape(-1), out_se.reshape(-1), out_k.reshape(-1)
    if design == "grid":
        _, first_index, inverse = np.unique(abilities, return_index=True, return_inverse=True)
        # keep the grid's own order, merging repeated grid values
        order = np.argsort(first_index)
        rank = np.empty_like(order)
        rank[order] = np.arange(order.size)
        group_of_ability = rank[inverse.reshape(-1)]
        groups = np.repeat(group_of_ability, replications)
        n_groups = order.size
    else:
        if np.ndim(bins) == 0:
            n_bins = _count(bins, "bins", 1)
            edges = np.quantile(abilities, np.linspace(0.0, 1.0, n_bins + 1))
        else:
            edges = np.sort(np.asarray(bins, dtype=np.float64))
            if edges.size < 2 or not np.isfinite(edges).all():
                raise ParameterError("bins must be a number of bins or at least two finite bin edges")
        inner = np.unique(edges[1:-1])
        groups_all = np.searchsorted(inner, true, side="right")
        used, groups = np.unique(groups_all, return_inverse=True)
        n_groups = used.size
    mean_theta, counts, bias, rmse, mean_items, mean_se = _summarise(
        true, hat_flat, se_flat, k_flat, groups.reshape(-1), n_groups
    )
    return CATResult(
        theta=true,
        theta_hat=hat_flat,
        se=se_flat,
        n_items=k_flat,
        replication=np.tile(np.arange(replications, dtype=np.int64), n_abilities),
        abilities=abilities,
        design=design,
        group_theta=mean_theta,
        n_runs=counts,
        bias=bias,
        rmse=rmse,
        mean_items=mean_items,
        mean_se=mean_se,
        se_target=se_target,
        min_items=min_items,
        max_items=max_items,
        replications=replications,
        seed=seed,
        bank_size=int(a.size),
    )
