"""Simulation of computerized adaptive tests (CAT) from an item bank of any family.

Every simulated examinee takes the adaptive test the rules describe (the
rules of :func:`korvane_irt.next_item`): the next item by the selection
criterion at the current estimate, within content targets, exposure control
and enemy sets; the response drawn from the model at the examinee's true
ability; the estimate updated; the stopping rules checked.  The runs are done
by the native engine of :mod:`korvane_irt._cat_engine`, one examinee per
task, and run r of a simulation with seed s uses the examinee seed
``result.seeds[r]``: :class:`korvane_irt.CATSession` with that seed, the same
rules and the run's responses picks the run's items exactly.

Exposure control across examinees
    Sympson-Hetter parameters are calibrated before the runs by the
    iterative simulation of Sympson and Hetter (or given).  The
    item-eligibility method of van der Linden and Veldkamp and the
    restricted method update their state from the exposure so far after
    every block of ``EXPOSURE_BLOCK`` examinees (the examinees of one block
    run in parallel with the state of the blocks before), so the runs do not
    depend on the chunk size or the thread count.
"""

from __future__ import annotations

import math
import warnings
from dataclasses import dataclass, field
from typing import Any, Callable, cast

import numpy as np
from numpy.typing import ArrayLike

from . import _cat_report as report
from ._cat_engine import (DEFAULTS, GRID_LIMIT, STOP_RULES, CatForms, CatRules, RawRuns, cat_forms, count_arg,
                          examinee_seed_base, parse_rules, run_engine, shown)
from ._checks import MAX_ABILITY, MAX_QUADPTS, check_memory
from ._checks import check_seed as _check_seed
from ._dasktypes import is_dask_collection as _is_dask_array
from ._progress import default_chunk_size, run_chunked
from ._tables import make_table
from .errors import DataWarning, InputTypeError, ParameterError

__all__ = ["CATResult", "ExposureCalibration", "simulate_cat", "cat_grid", "EXPOSURE_BLOCK"]

# Examinees between two updates of the item-eligibility and restricted methods:
# small enough that the probabilities follow the exposure closely, large
# enough that a kernel call per block costs little.
EXPOSURE_BLOCK = 25
_U64 = 2**64
# Simulated tests (abilities x replications) of one call.
_MAX_TESTS = 1_000_000_000
# Rules that only the simulation takes (besides the rules of next_item).
_SIM_DEFAULTS = {"se_target": 0.3, "min_items": 1}
_DEFAULT_MAX_EXPOSURE = 0.25


def cat_grid(n_points: int = 81, limit: float = 5.0) -> tuple[np.ndarray, np.ndarray]:
    """Equally spaced ability nodes and equal weights, for the 2PL CAT kernels of ``korvane``.

    The kernels add the standard-normal log density to the log of the weights
    they are given, so equal weights give the N(0, 1) ability prior.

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
    n_points = count_arg(n_points, "n_points", 2, MAX_QUADPTS, "more nodes do not change the EAP updates")
    try:
        limit = float(limit)
    except (TypeError, ValueError):
        raise ParameterError(f"limit must be a positive number, got {limit!r}") from None
    if not (np.isfinite(limit) and limit > 0):
        raise ParameterError(f"limit must be a positive finite number, got {limit}")
    nodes = np.linspace(-float(limit), float(limit), int(n_points))
    weights = np.full(nodes.shape, 1.0 / nodes.size)
    return nodes, weights


def check_seed(seed: Any) -> int:
    """A base seed of the stochastic kernels, from 0 to 2**64 - 1, as a Python int (ParameterError otherwise)."""
    if isinstance(seed, bool) or not isinstance(seed, (int, np.integer)) or int(seed).bit_length() > 64:
        raise ParameterError(f"seed must be an integer from 0 to 2**64 - 1, not {shown(seed)}")
    return _check_seed(seed)


def _count(value: Any, name: str, lowest: int) -> int:
    """A count the kernels take as int32: from ``lowest`` to 2**31 - 1."""
    return count_arg(value, name, lowest, int(np.iinfo(np.int32).max), "the kernels count in 32 bits")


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


# ----------------------------------------------------------------- result

# Sympson-Hetter calibration: settled once, in SH_SETTLED iterations running,
# no parameter moved by more than SH_TOLERANCE and the largest exposure rate
# of the calibration examinees moved by at most SH_TOLERANCE.
SH_TOLERANCE = 0.01
SH_SETTLED = 2
# Warm-up of the item-eligibility and restricted methods: one table row per
# this many examinees.
WARM_UP_SEGMENT = 500


@dataclass(frozen=True, repr=False)
class ExposureCalibration:
    """How the exposure control of a design was set before its runs.

    Attributes
    ----------
    method : str
        "sympson-hetter" (parameters by iterative simulation) or
        "eligibility" / "restricted" (a warm-up: the method run on
        ``examinees`` examinees whose state the runs start from).
    target : float
        The target maximum exposure rate.
    examinees : int
        Examinees per Sympson-Hetter iteration (the same abilities and draws
        in every iteration), or of the warm-up.
    iterations : int
        Iterations run (Sympson-Hetter) or table rows (warm-up).
    converged : bool or None
        Sympson-Hetter: whether the parameters settled (in ``SH_SETTLED``
        iterations running, no parameter and not the largest exposure rate
        moved by more than ``tolerance``) before the last allowed
        iteration.  None for a warm-up, which has no fixed point to reach.
    tolerance : float or None
        The tolerance of the Sympson-Hetter criterion.
    table : table
        Sympson-Hetter: per iteration ``max_selection_rate``,
        ``max_exposure_rate`` and ``max_change`` (of a parameter).  Warm-up:
        per ``WARM_UP_SEGMENT`` examinees their ``max_exposure_rate`` and
        ``n_over`` (items given to more than ``target`` of them).
    """

    method: str
    target: float
    examinees: int
    iterations: int
    converged: bool | None
    tolerance: float | None
    table: Any

    @property
    def verdict(self) -> str:
        """One line: settled after how many iterations, or plainly not."""
        if self.method != "sympson-hetter":
            return (f"warm-up of {self.examinees:,} examinees from N(0, 1) with {self.method} control at "
                    f"{self.target:g}; the runs start from its state")
        if self.converged:
            return (f"settled after {self.iterations} iterations of {self.examinees:,} examinees (no parameter and "
                    f"not the largest exposure rate moved by more than {self.tolerance:g} in {SH_SETTLED} "
                    "iterations running)")
        return (f"NOT SETTLED: still moving after {self.iterations} iterations of {self.examinees:,} examinees "
                f"(tolerance {self.tolerance:g}); raise calibration_iterations or calibration_examinees")

    def __repr__(self) -> str:
        title = "Sympson-Hetter calibration" if self.method == "sympson-hetter" else "Exposure warm-up"
        return f"{title} (target {self.target:g}): {self.verdict}\n{self.table}"

    __str__ = __repr__


@dataclass(frozen=True, repr=False)
class CATResult:
    """Runs of a simulated adaptive-test design, their reports and their summary by ability.

    Attributes
    ----------
    theta, theta_hat, se : numpy.ndarray
        True ability, final estimate and its standard error of every run
        (runs of one ability are consecutive).  The SE is ``inf`` where the
        estimate has none (ML before a mixed answer pattern).
    n_items : numpy.ndarray
        Test length of every run (int32).
    replication : numpy.ndarray
        Replication number of every run within its ability (int64).
    administered : numpy.ndarray
        int32 (n_runs, max_items): the items given, in order, -1 after the end.
    responses : numpy.ndarray
        int64 (n_runs, max_items): their responses in the original codes, -1
        after the end.
    theta_history, se_history : numpy.ndarray
        float64 (n_runs, max_items + 1): the estimate and SE before any answer
        (column 0) and after each answer, NaN after the end.
    stop_reason : numpy.ndarray
        The rule that ended every run: "se_target", "max_items",
        "theta_change", "classification" or "bank" (no item left to give).
    classification : numpy.ndarray
        int32: the number of cut scores below the final estimate (-1 without
        cut scores).
    seeds : numpy.ndarray
        uint64: the examinee seed of every run; ``CATSession(model,
        seed=int(seeds[r]), **rules)`` replays run r.
    exposure : numpy.ndarray
        Per item, the share of runs that were given it (they sum to the mean
        test length).
    overlap : float
        The expected share of items two examinees have in common, for tests
        of any lengths: sum_j c_j (c_j - 1) / ((n_runs - 1) sum_i L_i).
    exposure_parameters : numpy.ndarray or None
        The Sympson-Hetter parameters used (calibrated or given).
    calibration : ExposureCalibration or None
        The Sympson-Hetter calibration (per iteration the largest selection
        and exposure rates and the largest parameter change, and whether it
        settled), or the warm-up of the item-eligibility and restricted
        methods; None when nothing was calibrated.
    eligibility : numpy.ndarray or None
        float64 (n_blocks, n_items): the item-eligibility probabilities (or
        restricted 0/1 availability) in force for each block of
        ``EXPOSURE_BLOCK`` runs.
    abilities : numpy.ndarray
        The distinct simulated abilities (grid points, or the given abilities).
    design : str
        "grid" (replications at fixed abilities) or "theta" (given abilities,
        summarised in bins of equal numbers of examinees).
    conditional : dict of numpy.ndarray
        Per grid point or ability bin: group_theta, n_runs, bias, rmse,
        mean_items, mean_se (over finite SEs), n_infinite_se, share_se_met.
    rules : dict
        The rules of the runs (as for :func:`korvane_irt.next_item`).
    """

    theta: np.ndarray
    theta_hat: np.ndarray
    se: np.ndarray
    n_items: np.ndarray
    replication: np.ndarray
    administered: np.ndarray
    responses: np.ndarray
    theta_history: np.ndarray
    se_history: np.ndarray
    stop_reason: np.ndarray
    classification: np.ndarray
    seeds: np.ndarray
    exposure: np.ndarray
    overlap: float
    exposure_parameters: np.ndarray | None
    calibration: ExposureCalibration | None
    eligibility: np.ndarray | None
    abilities: np.ndarray
    design: str
    conditional: dict[str, np.ndarray]
    rules: dict[str, Any]
    item_names: tuple[str, ...]
    se_target: float | None
    min_items: int
    max_items: int
    replications: int
    seed: int
    bank_size: int
    max_exposure: float | None = None
    cut_scores: tuple[float, ...] | None = None
    _extra: dict[str, Any] = field(default_factory=dict)

    # The conditional summary, one array per column (earlier releases' names).
    @property
    def group_theta(self) -> np.ndarray:
        return self.conditional["group_theta"]

    @property
    def n_runs(self) -> np.ndarray:
        return self.conditional["n_runs"]

    @property
    def bias(self) -> np.ndarray:
        return self.conditional["bias"]

    @property
    def rmse(self) -> np.ndarray:
        return self.conditional["rmse"]

    @property
    def mean_items(self) -> np.ndarray:
        return self.conditional["mean_items"]

    @property
    def mean_se(self) -> np.ndarray:
        return self.conditional["mean_se"]

    @property
    def table(self) -> Any:
        """Conditional summary per grid point or ability bin: theta, n_runs, bias, rmse, mean_items,
        mean_se, n_infinite_se, share_se_met."""
        c = dict(self.conditional)
        c["theta"] = c.pop("group_theta")
        order = ["theta", "n_runs", "bias", "rmse", "mean_items", "mean_se", "n_infinite_se", "share_se_met"]
        return make_table({k: c[k] for k in order})

    @property
    def runs(self) -> Any:
        """Every run: theta, replication, theta_hat, se, n_items, stop_reason."""
        return make_table({"theta": self.theta, "replication": self.replication, "theta_hat": self.theta_hat,
                           "se": self.se, "n_items": self.n_items, "stop_reason": self.stop_reason})

    @property
    def summary(self) -> dict[str, float]:
        """Over all runs: n_runs, correlation, bias, rmse, mean_items, mean_se (finite SEs), n_infinite_se."""
        return report.overall_summary(self.theta, self.theta_hat, self.se, self.n_items)

    @property
    def overall_rmse(self) -> float:
        """Root mean squared error over all runs."""
        return float(np.sqrt(np.mean((self.theta_hat - self.theta) ** 2)))

    @property
    def overall_mean_items(self) -> float:
        """Mean test length over all runs."""
        return float(np.mean(self.n_items))

    @property
    def length_distribution(self) -> Any:
        """Test lengths: length, runs, share, cumulative."""
        return report.length_distribution(self.n_items)

    @property
    def calibration_converged(self) -> bool | None:
        """Whether the Sympson-Hetter calibration settled (None when there was none, or for a warm-up)."""
        return None if self.calibration is None else self.calibration.converged

    @property
    def exposure_report(self) -> dict[str, float]:
        """max_rate, mean_length, share_unused, share_over (above max_exposure), chi_square, overlap; with an
        exposure target also rate_se, n_near_target, max_bound and max_excess_se (the largest rate against
        what sampling alone gives, see :func:`korvane_irt._cat_report.exposure_allowance`)."""
        out = report.exposure_summary(self.exposure, self.max_exposure)
        out["overlap"] = self.overlap
        if self.max_exposure is not None:
            cal = self.calibration
            n_cal = cal.examinees if cal is not None and cal.method == "sympson-hetter" else None
            out.update(report.exposure_allowance(self.exposure, self.max_exposure, int(self.theta.shape[0]), n_cal))
        return out

    @property
    def exposure_table(self) -> Any:
        """Per item: item, exposure (and the Sympson-Hetter parameter when there is one)."""
        cols: dict[str, Any] = {"item": np.asarray(self.item_names, dtype=object), "exposure": self.exposure}
        if self.exposure_parameters is not None:
            cols["sh_parameter"] = self.exposure_parameters
        return make_table(cols)

    @property
    def classification_report(self) -> dict[str, Any] | None:
        """With cut scores: accuracy, the confusion of true and assigned bands, per-band accuracy."""
        if not self.cut_scores:
            return None
        return report.classification_summary(self.theta, self.classification, self.cut_scores)

    def plot_exposure(self, ax: Any = None, label_items: int | None = None) -> Any:
        """Exposure rates of the items, highest first, with the target maximum and the items' names."""
        from ._cat_plots import plot_exposure

        return plot_exposure(self.exposure, max_exposure=self.max_exposure, item_names=self.item_names,
                             label_items=label_items, ax=ax)

    def plot_conditional(self, ax: Any = None) -> Any:
        """Conditional bias and RMSE against ability, with the mean length."""
        from ._cat_plots import plot_conditional

        return plot_conditional(self.group_theta, self.bias, self.rmse, self.mean_items, ax=ax)

    def plot_theta_history(self, runs: Any = None, ax: Any = None) -> Any:
        """The estimate after each item for a few runs, with their true abilities."""
        from ._cat_plots import plot_theta_history

        return plot_theta_history(self.theta_history, self.theta, runs, ax=ax)

    def __repr__(self) -> str:
        rule = [f"SE <= {self.se_target:g}"] if self.se_target is not None else []
        lines = [
            f"CATResult: {self.theta.size} simulated adaptive tests ({self.design} design, bank of "
            f"{self.bank_size} items)",
            f"  {self.rules['selection']} selection, {self.rules['estimator']} estimates; stop at "
            f"{' or '.join(rule + [f'{self.max_items} items'])}, at least {self.min_items}; seed {self.seed}",
            "  " + report.format_overall(self.summary),
        ]
        ex = self.exposure_report
        lines.append(f"  exposure: max {ex['max_rate']:.3f}, {100 * ex['share_unused']:.1f}% of items unused, "
                     f"overlap {self.overlap:.3f}")
        if self.max_exposure is not None:
            lines.append(f"  target {self.max_exposure:g}: largest rate {ex['max_excess_se']:+.1f} SEs (SE "
                         f"{ex['rate_se']:.4f}) from it; sampling alone keeps the largest of "
                         f"{int(ex['n_near_target'])} rates held at the target below {ex['max_bound']:.3f} (95%)")
        if self.calibration is not None and self.calibration.converged is False:
            lines.append(f"  Sympson-Hetter calibration {self.calibration.verdict}")
        cr = self.classification_report
        if cr is not None:
            lines.append(f"  classification accuracy {cr['accuracy']:.3f} at cut scores "
                         f"{', '.join(f'{c:g}' for c in cr['cut_scores'])}")
        lines.append(f"  {'theta':>8} {'runs':>6} {'bias':>9} {'rmse':>8} {'items':>7} {'se':>7}")
        c = self.conditional
        for t, n, bias, rmse, k, se in zip(c["group_theta"], c["n_runs"], c["bias"], c["rmse"], c["mean_items"],
                                           c["mean_se"]):
            lines.append(f"  {t:8.3f} {int(n):6d} {bias:+9.4f} {rmse:8.4f} {k:7.2f} {se:7.4f}")
        return "\n".join(lines)

    __str__ = __repr__


# ------------------------------------------------------------ simulation

@dataclass
class _Runs:
    """The per-run arrays being filled."""

    items: np.ndarray
    cats: np.ndarray
    theta: np.ndarray
    se: np.ndarray
    length: np.ndarray
    stop: np.ndarray
    band: np.ndarray

    @classmethod
    def empty(cls, n: int, L: int) -> "_Runs":
        return cls(np.full((n, L), -1, np.int32), np.full((n, L), -1, np.int32), np.full((n, L + 1), np.nan),
                   np.full((n, L + 1), np.nan), np.zeros(n, np.int32), np.zeros(n, np.int32),
                   np.full(n, -1, np.int32))

    def put(self, lo: int, raw: RawRuns) -> None:
        hi = lo + raw.length.size
        self.items[lo:hi] = raw.items
        self.cats[lo:hi] = raw.categories
        self.theta[lo:hi] = raw.theta
        self.se[lo:hi] = raw.se
        self.length[lo:hi] = raw.length
        self.stop[lo:hi] = raw.stop
        self.band[lo:hi] = raw.band


def _start_thetas(value: Any, n_abilities: int, replications: int) -> tuple[float, np.ndarray | None]:
    """A scalar start ability for the rules, or one per run."""
    if np.ndim(value) == 0:
        return value, None
    arr = _abilities(value, "start_theta")
    if np.abs(arr).max() > GRID_LIMIT:
        raise ParameterError(f"start_theta must lie in [-{GRID_LIMIT:g}, {GRID_LIMIT:g}]")
    if arr.size == n_abilities:
        return 0.0, np.repeat(arr, replications)
    if arr.size == n_abilities * replications:
        return 0.0, arr
    raise ParameterError(f"start_theta has {arr.size} values; give one number, one per ability ({n_abilities}) "
                         f"or one per run ({n_abilities * replications})")


def calibrate_sympson_hetter(forms: CatForms, rules: CatRules, max_items: int, max_exposure: float, *,
                             iterations: int, examinees: int, seed: int) -> tuple[np.ndarray, ExposureCalibration]:
    """Sympson-Hetter exposure parameters by iterative simulation, iterated until they settle.

    Every iteration simulates the same ``examinees`` abilities drawn once from
    N(0, 1), with the same random draws, under the current parameters k_j, and
    counts how often each item was selected (reached in the order of the
    criterion, given or not), P(S_j).  Then k_j = max_exposure / P(S_j) where
    P(S_j) > max_exposure; elsewhere k_j keeps its value, whose expected
    exposure k_j P(S_j) is then below the target already.  (Resetting those k_j
    to 1, as in the first description of the method, lets items swing above
    the target from one iteration to the next.)  Starting from k = 1, the
    first iteration is the design without control.

    With the same examinees and draws in every iteration the update is a fixed
    map of k, so its changes fall to zero instead of to the sampling noise of a
    new sample: the calibration stops once, in ``SH_SETTLED`` iterations
    running, no k_j and not the largest exposure rate moved by more than
    ``SH_TOLERANCE``; otherwise after ``iterations``, with a DataWarning and
    ``converged`` False.
    """
    k = np.ones(forms.n_items)
    rng = np.random.Generator(np.random.PCG64(np.random.SeedSequence([seed, 0x5348])))
    theta = rng.standard_normal(examinees)
    starts = np.full(examinees, rules.start_theta)
    rows: dict[str, list[float]] = {"iteration": [], "max_selection_rate": [], "max_exposure_rate": [],
                                    "max_change": []}
    base = examinee_seed_base(seed ^ 0x5348)
    calm = 0
    previous_top = math.inf
    for it in range(iterations):
        raw = run_engine(forms, rules, max_items=max_items, true_theta=theta, start_theta=starts, exposure_k=k,
                         eligibility=np.ones(forms.n_items), seed=base, first=0, simulate=True)
        selected = raw.considered / examinees
        given = report.exposure_rates(raw.items, forms.n_items)
        new = np.where(selected > max_exposure, max_exposure / np.maximum(selected, 1e-300), k)
        change = float(np.abs(new - k).max())
        top = float(given.max())
        rows["iteration"].append(it + 1)
        rows["max_selection_rate"].append(float(selected.max()))
        rows["max_exposure_rate"].append(top)
        rows["max_change"].append(change)
        calm = calm + 1 if change <= SH_TOLERANCE and abs(top - previous_top) <= SH_TOLERANCE else 0
        previous_top = top
        k = new
        if calm >= SH_SETTLED:
            break
    done = len(rows["iteration"])
    result = ExposureCalibration("sympson-hetter", max_exposure, examinees, done, calm >= SH_SETTLED,
                                 SH_TOLERANCE, make_table({key: np.asarray(v) for key, v in rows.items()}))
    if not result.converged:
        warnings.warn(f"the Sympson-Hetter calibration did not settle within calibration_iterations={iterations} "
                      f"(the last change of a parameter was {rows['max_change'][-1]:.3g}, the tolerance "
                      f"{SH_TOLERANCE:g}); its exposure rates may miss max_exposure={max_exposure:g}: raise "
                      "calibration_iterations, or calibration_examinees if the changes wobble", DataWarning,
                      stacklevel=4)
    return k, result


def _warm_up(forms: CatForms, rules: CatRules, max_items: int, state: "_ExposureState", method: str,
             examinees: int, seed: int) -> ExposureCalibration:
    """Runs the item-eligibility or restricted method on ``examinees`` examinees from N(0, 1), in blocks of
    ``EXPOSURE_BLOCK`` as the runs do, so that the runs start from a state that has followed the design
    rather than from every item open (whose first examinees all get the same items)."""
    rng = np.random.Generator(np.random.PCG64(np.random.SeedSequence([seed, 0x454C])))
    theta = rng.standard_normal(examinees)
    base = examinee_seed_base(seed ^ 0x454C)
    rows: dict[str, list[float]] = {"examinees": [], "max_exposure_rate": [], "n_over": []}
    counts = np.zeros(forms.n_items)
    seen = 0
    for lo in range(0, examinees, EXPOSURE_BLOCK):
        hi = min(examinees, lo + EXPOSURE_BLOCK)
        elig = state.probabilities(method)
        raw = run_engine(forms, rules, max_items=max_items, true_theta=theta[lo:hi],
                         start_theta=np.full(hi - lo, rules.start_theta), exposure_k=np.ones(forms.n_items),
                         eligibility=elig, seed=base, first=lo, simulate=True)
        state.update(raw.items, elig)
        counts += report.exposure_rates(raw.items, forms.n_items) * (hi - lo)
        seen += hi - lo
        if seen >= WARM_UP_SEGMENT or hi == examinees:
            rates = counts / seen
            rows["examinees"].append(hi)
            rows["max_exposure_rate"].append(float(rates.max()))
            rows["n_over"].append(int(np.count_nonzero(rates > state.max_exposure)))
            counts[:] = 0.0
            seen = 0
    return ExposureCalibration(method, state.max_exposure, examinees, len(rows["examinees"]), None, None,
                               make_table({key: np.asarray(v) for key, v in rows.items()}))


def simulate_cat(
    model: Any,
    theta: ArrayLike | None = None,
    *,
    grid: ArrayLike | None = None,
    replications: int | None = None,
    seed: int = 0,
    bins: int | ArrayLike = 10,
    calibration_iterations: int = 50,
    calibration_examinees: int = 5000,
    fading: float = 0.998,
    chunk_size: int | None = None,
    progress: bool = False,
    **rules: Any,
) -> CATResult:
    """Simulate adaptive tests from an item bank of any unidimensional family.

    Give either true abilities (``theta``, for instance a sample from the
    population) or fixed abilities (``grid``) at which every design property
    is estimated from ``replications`` runs.

    Parameters
    ----------
    model : IRTModel
        Any unidimensional model (1PL, 2PL, 3PL, graded, GPCM, PCM, RSM,
        nominal or mixed), fitted, from :meth:`IRTModel.from_parameters` or
        loaded from a bank file.
    theta : array-like, optional
        True abilities, one run each per replication; a Dask array is run
        chunk by chunk (:func:`korvane_irt.distributed.simulate_cat`).
    grid : array-like, optional
        Fixed abilities (default ``numpy.linspace(-3, 3, 13)`` when neither
        ``theta`` nor ``grid`` is given).
    replications : int, optional
        Runs per ability; default 1 for ``theta`` and 200 for ``grid``.
    seed : int, default 0
        Seed of the design; the same arguments give the same runs, whatever
        ``chunk_size`` and the thread count.
    bins : int or array-like, default 10
        For ``theta``: the conditional table groups runs into this many bins
        of equal numbers of examinees (deciles), at most one per ability, or
        at the given bin edges.  Ignored for ``grid``, which is summarised
        per grid point.
    calibration_iterations : int, default 50
        The most iterations of the Sympson-Hetter calibration (when
        ``exposure="sympson-hetter"`` without ``exposure_parameters``); it
        stops earlier once the parameters settle (see
        :class:`ExposureCalibration`), and warns when they do not.
    calibration_examinees : int, default 5000
        The examinees of every Sympson-Hetter iteration; for the
        item-eligibility and restricted methods, the examinees of the
        warm-up whose exposure state the runs start from (0 starts them
        with every item open).
    fading : float, default 0.998
        For the item-eligibility and restricted methods: the weight of the
        exposure counts so far is multiplied by this per examinee, so that
        the probabilities follow the exposure of recent examinees (1 counts
        every examinee since the first at full weight, which lets the rates
        lag behind as other items turn ineligible).
    chunk_size : int, optional
        Runs per kernel call (a positive integer); the progress bar and
        Ctrl-C act between calls.
    progress : bool, default False
        Show a progress bar (tqdm when installed) while stderr is a terminal.
    **rules
        The rules of :func:`korvane_irt.next_item`, with these differences:
        ``se_target`` defaults to 0.3 (None for no SE rule; ``numpy.inf``
        stops every test at ``min_items``) and ``min_items`` to 1; ``max_items`` defaults to the bank size;
        ``start_theta`` may give one start ability per ability or per run;
        ``seed`` is the design's seed above.  Exposure control:

        * ``exposure="randomesque"``: the item is drawn among the
          ``randomesque`` (default 5) best.
        * ``exposure="sympson-hetter"``: the available items are tried in
          the order of the criterion and each is given with probability
          k_j; a refused item is set aside for the rest of the examinee's
          test (if every available item is refused, the best one is
          given).  k is calibrated to ``max_exposure`` (default 0.25)
          unless ``exposure_parameters`` are given.
        * ``exposure="eligibility"``: van der Linden and Veldkamp's item
          eligibility: an examinee may be given item j with probability
          min(1, max_exposure * e_j / a_j), e_j the (expected, faded) number
          of earlier examinees for whom j was eligible and a_j the (faded)
          number given j, updated every ``EXPOSURE_BLOCK`` examinees.
        * ``exposure="restricted"``: items whose (faded) exposure rate so far
          is at or above ``max_exposure`` are not given (updated every
          ``EXPOSURE_BLOCK`` examinees).

        The item-eligibility and restricted methods first run on
        ``calibration_examinees`` examinees from N(0, 1) (the warm-up,
        ``result.calibration``), so the runs start from the state of a test
        in operation rather than with every item open, which gives the first
        examinees the same items and lifts their rates well above the
        target.  With eligibility or restricted control, when no allowed
        item is left the others return; ``result.eligibility`` holds the
        probabilities of every block (run r belongs to block r //
        ``EXPOSURE_BLOCK``), so
        ``CATSession(..., exposure="eligibility", eligibility=row)`` replays
        a run of either method.

    Returns
    -------
    CATResult
        Every run (items, responses, histories), exposure and overlap, the
        conditional table (``.table``) and the overall summary.

    Raises
    ------
    ParameterError
        Both or invalid abilities, an unknown rule or an invalid value.

    Examples
    --------
    >>> result = simulate_cat(model, grid=[-2, 0, 2], se_target=0.4, replications=100)
    >>> result.table  # doctest: +SKIP
    """
    from ._model import IRTModel

    if not isinstance(model, IRTModel):
        raise InputTypeError(f"model must be an IRTModel (from irt.fit or IRTModel.from_parameters), "
                             f"got {type(model).__name__}")
    if "seed" in rules:
        raise ParameterError("seed is the design's seed here; it is the third keyword of simulate_cat")
    if _is_dask_array(theta):
        from . import distributed

        out: CATResult = distributed.simulate_cat(model, cast(Any, theta), replications=replications, seed=seed,
                                                  bins=bins, calibration_iterations=calibration_iterations,
                                                  calibration_examinees=calibration_examinees, **rules)
        return out
    if theta is not None and grid is not None:
        raise ParameterError("give either theta (true abilities) or grid (fixed abilities), not both")
    design = "theta" if theta is not None else "grid"
    abilities = _abilities(theta if theta is not None else (np.linspace(-3.0, 3.0, 13) if grid is None else grid),
                           "theta" if design == "theta" else "grid")
    replications = _count(1 if replications is None and design == "theta" else 200 if replications is None
                          else replications, "replications", 1)
    seed = check_seed(seed)
    n_abilities = abilities.size
    n_runs = n_abilities * replications
    start_value, start_runs = _start_thetas(rules.get("start_theta", 0.0), n_abilities, replications)
    rules = {**_SIM_DEFAULTS, **rules, "start_theta": start_value}
    try:
        if isinstance(fading, (bool, str, bytes)):
            raise TypeError
        fading = float(fading)
    except (TypeError, ValueError, OverflowError):
        raise ParameterError(f"fading must be a number in (0, 1], got {shown(fading)}") from None
    if not 0.0 < fading <= 1.0:
        raise ParameterError(f"fading must lie in (0, 1], got {fading}")
    if chunk_size is not None:
        chunk_size = _count(chunk_size, "chunk_size", 1)
    bins = _bins(bins) if design == "theta" else 10
    design_size = f"{n_abilities:,} abilities x replications={replications:,}"
    if n_runs > _MAX_TESTS:
        raise ParameterError(f"{design_size} is {n_runs:,} adaptive tests, more than the {_MAX_TESTS:,} one call "
                             "simulates; use fewer replications or abilities")
    d = prepare_design(model, rules, seed=seed, calibration_iterations=calibration_iterations,
                       calibration_examinees=calibration_examinees)
    forms, parsed, max_items, k = d.forms, d.parsed, d.max_items, d.exposure_k
    exposure, max_exposure = parsed.exposure, d.max_exposure
    check_memory(float(n_runs) * (max_items * 24.0 + 64.0), f"{design_size} adaptive tests",
                 "use fewer replications or abilities, or a shorter max_items")
    true = np.repeat(abilities, replications)
    starts = start_runs if start_runs is not None else np.full(n_runs, parsed.start_theta)
    base = d.base
    J = forms.n_items
    runs = _Runs.empty(n_runs, max_items)
    sequential = exposure in ("eligibility", "restricted")
    state = _ExposureState(J, max_exposure if max_exposure is not None else _DEFAULT_MAX_EXPOSURE, fading) \
        if sequential else None
    calibration = d.calibration
    if state is not None and d.examinees > 0:
        assert exposure is not None
        calibration = _warm_up(forms, parsed, max_items, state, exposure, d.examinees, seed)
    block_probabilities: list[np.ndarray] = []

    def call(lo: int, hi: int, eligibility: np.ndarray) -> RawRuns:
        return run_engine(forms, parsed, max_items=max_items, true_theta=true[lo:hi], start_theta=starts[lo:hi],
                          exposure_k=k, eligibility=eligibility, seed=base, first=lo, simulate=True)

    if state is None:
        def work(lo: int, hi: int) -> None:
            runs.put(lo, call(lo, hi, np.ones(J)))

        # At least 4096 runs per call (about a tenth of a second): a call
        # costs about as much as a few runs, and the threads share the runs
        # of one call.
        size = default_chunk_size(n_runs, minimum=4096) if chunk_size is None else chunk_size
        run_chunked(work, n_runs, chunk_size=size, progress=progress, desc="adaptive tests")
    else:
        n_blocks = -(-n_runs // EXPOSURE_BLOCK)

        def work_blocks(first_block: int, last_block: int) -> None:
            for b in range(first_block, last_block):
                lo, hi = b * EXPOSURE_BLOCK, min(n_runs, (b + 1) * EXPOSURE_BLOCK)
                elig = state.probabilities(exposure)
                block_probabilities.append(elig)
                raw = call(lo, hi, elig)
                runs.put(lo, raw)
                state.update(raw.items, elig)

        blocks = None if chunk_size is None else max(1, int(chunk_size) // EXPOSURE_BLOCK)
        run_chunked(work_blocks, n_blocks, chunk_size=blocks, progress=progress, desc="adaptive tests")

    return _result(forms, parsed, runs, true, abilities, design, replications, seed, base, bins, max_items,
                   exposure_parameters=k if exposure == "sympson-hetter" else None, calibration=calibration,
                   eligibility=np.array(block_probabilities) if state is not None else None,
                   max_exposure=max_exposure)


@dataclass(frozen=True)
class Design:
    """A checked design: the bank's closed forms, the rules, and the exposure parameters in force."""

    forms: CatForms
    parsed: CatRules
    max_items: int
    exposure_k: np.ndarray
    calibration: ExposureCalibration | None
    max_exposure: float | None
    base: int
    examinees: int = 0


def prepare_design(model: Any, rules: dict[str, Any], *, seed: int, calibration_iterations: Any,
                   calibration_examinees: Any) -> Design:
    """Checks the rules against the bank and calibrates Sympson-Hetter parameters when they are needed."""
    forms = cat_forms(model)
    parsed = parse_rules(forms, rules)
    J = forms.n_items
    max_items = J if parsed.max_items is None else min(parsed.max_items, J)
    if parsed.min_items > max_items:
        raise ParameterError(f"min_items ({parsed.min_items}) is larger than the bank ({J} items)")
    iterations = count_arg(calibration_iterations, "calibration_iterations", 1, 1000,
                          "the parameters settle within tens of iterations")
    examinees = count_arg(calibration_examinees, "calibration_examinees", 0, 100_000_000,
                         "more examinees do not sharpen the exposure rates that matter")
    if parsed.exposure == "sympson-hetter" and parsed.exposure_parameters is None:
        if examinees == 0:
            raise ParameterError("calibration_examinees=0 leaves nobody to calibrate the Sympson-Hetter parameters "
                                 "on; give a positive number (default 5000) or exposure_parameters")
        check_memory(float(examinees) * (max_items * 24.0 + 64.0), f"calibration runs of {examinees:,} examinees",
                     "use fewer calibration_examinees")
    max_exposure = parsed.max_exposure
    if parsed.exposure in ("sympson-hetter", "eligibility", "restricted") and max_exposure is None:
        max_exposure = _DEFAULT_MAX_EXPOSURE
    k = np.ones(J)
    calibration = None
    if parsed.exposure == "sympson-hetter":
        if parsed.exposure_parameters is not None:
            k = np.asarray(parsed.exposure_parameters, dtype=np.float64)
        else:
            assert max_exposure is not None
            k, calibration = calibrate_sympson_hetter(forms, parsed, max_items, max_exposure, iterations=iterations,
                                                      examinees=examinees, seed=seed)
    return Design(forms, parsed, max_items, k, calibration, max_exposure, examinee_seed_base(seed), examinees)


class _ExposureState:
    """Exposure so far, for the item-eligibility and restricted methods.

    The counts fade: before a block of n examinees is added, every count is
    multiplied by ``fading ** n``, so that the rates follow the current
    behaviour of the test rather than its whole history (van der Linden and
    Veldkamp's fading factor; 1 keeps every examinee at full weight).
    """

    def __init__(self, n_items: int, max_exposure: float, fading: float) -> None:
        self.given = np.zeros(n_items)
        self.eligible = np.zeros(n_items)
        self.examinees = 0.0
        self.max_exposure = max_exposure
        self.fading = fading

    def probabilities(self, method: str | None) -> np.ndarray:
        if self.examinees == 0:
            return np.ones(self.given.size)
        if method == "restricted":
            return np.where(self.given / self.examinees >= self.max_exposure, 0.0, 1.0)
        with np.errstate(divide="ignore", invalid="ignore"):
            p = np.where(self.given > 0, self.max_exposure * self.eligible / self.given, 1.0)
        return np.minimum(p, 1.0)

    def update(self, items: np.ndarray, eligibility: np.ndarray) -> None:
        n = items.shape[0]
        keep = self.fading ** n
        self.given = self.given * keep + report.exposure_rates(items, self.given.size) * n
        self.eligible = self.eligible * keep + eligibility * n
        self.examinees = self.examinees * keep + n


def _bins(bins: Any) -> int | np.ndarray:
    """A number of bins, or sorted finite bin edges (ParameterError otherwise)."""
    if isinstance(bins, (str, bytes, int, np.integer)) or not hasattr(bins, "__len__"):
        return _count(bins, "bins", 1)
    try:
        edges = np.sort(np.asarray(bins, dtype=np.float64).reshape(-1))
    except (TypeError, ValueError, OverflowError):
        raise ParameterError(f"bins must be a number of bins or at least two finite bin edges, not "
                             f"{shown(bins)}") from None
    if edges.size < 2 or not np.isfinite(edges).all():
        raise ParameterError("bins must be a number of bins or at least two finite bin edges")
    return edges


def _groups(design: str, abilities: np.ndarray, true: np.ndarray, replications: int,
            bins: int | np.ndarray) -> tuple[np.ndarray, int]:
    if design == "grid":
        _, first_index, inverse = np.unique(abilities, return_index=True, return_inverse=True)
        # keep the grid's own order, merging repeated grid values
        order = np.argsort(first_index)
        rank = np.empty_like(order)
        rank[order] = np.arange(order.size)
        return np.repeat(rank[inverse.reshape(-1)], replications), int(order.size)
    if isinstance(bins, int):
        # Bins of equal numbers of examinees: quantiles of the abilities.  More
        # bins than abilities would only repeat edges (merged below), so the
        # edges are sized by the abilities, never by a huge bins.
        edges = np.quantile(abilities, np.linspace(0.0, 1.0, min(bins, abilities.size) + 1))
    else:
        edges = bins
    inner = np.unique(edges[1:-1])
    used, groups = np.unique(np.searchsorted(inner, true, side="right"), return_inverse=True)
    return groups.reshape(-1), int(used.size)


# The stop reason of every stop code of the kernel ("" for a test still going on).
STOP_NAMES = np.array([rule or "" for rule in STOP_RULES], dtype=object)


def label_table(bank: Any) -> np.ndarray:
    """int64 (n_items, max categories): the original code of every category, -1 beyond an item's last."""
    table = np.full((bank.n_items, max(bank.n_categories)), -1, dtype=np.int64)
    for j, lab in enumerate(bank.labels):
        table[j, :len(lab)] = lab
    return table


def response_codes(labels: np.ndarray, items: np.ndarray, categories: np.ndarray) -> np.ndarray:
    """The original codes of the categories answered (items and categories -1 padded), -1 after the end."""
    given = items >= 0
    return np.where(given, labels[np.where(given, items, 0), np.where(given, categories, 0)], -1)


def final_bands(band: np.ndarray, theta_hat: np.ndarray, cuts: tuple[float, ...] | None) -> np.ndarray:
    """The kernel's classification bands, with the runs it did not classify placed by their final estimate."""
    out = band.copy()
    if cuts:
        undecided = out < 0
        out[undecided] = np.searchsorted(np.asarray(cuts), theta_hat[undecided], side="left")
    return out


def _rules_of_runs(rules: CatRules, names: Any, exposure_parameters: np.ndarray | None,
                   max_exposure: float | None = None) -> dict[str, Any]:
    """The rules as a session takes them, with the exposure target and Sympson-Hetter parameters the runs used."""
    out = rules.as_dict(names)
    if max_exposure is not None:
        out["max_exposure"] = max_exposure
    if exposure_parameters is not None:
        out["exposure_parameters"] = [float(v) for v in exposure_parameters]
    return out


def _result(forms: CatForms, rules: CatRules, runs: _Runs, true: np.ndarray, abilities: np.ndarray, design: str,
            replications: int, seed: int, base: int, bins: Any, max_items: int, *,
            exposure_parameters: np.ndarray | None, calibration: Any, eligibility: np.ndarray | None,
            max_exposure: float | None) -> CATResult:
    n = true.size
    idx = np.arange(runs.length.size)
    final = runs.length.astype(np.int64)
    theta_hat = runs.theta[idx, final]
    se = runs.se[idx, final]
    bank = forms.bank
    responses = response_codes(label_table(bank), runs.items, runs.cats)
    band = final_bands(runs.band, theta_hat, rules.cut_scores)
    groups, n_groups = _groups(design, abilities, true, replications, bins)
    # A fixed-length design (se_target inf) has no SE rule to meet: its share is NaN.
    target = rules.se_target if rules.se_target is not None and np.isfinite(rules.se_target) else None
    conditional = report.conditional_table(true, theta_hat, se, runs.length, groups, n_groups, target)
    seeds = (np.uint64(base) + np.arange(n, dtype=np.uint64)) if n else np.empty(0, np.uint64)
    return CATResult(
        theta=true, theta_hat=theta_hat, se=se, n_items=runs.length,
        replication=np.tile(np.arange(replications, dtype=np.int64), abilities.size),
        administered=runs.items, responses=responses, theta_history=runs.theta, se_history=runs.se,
        stop_reason=STOP_NAMES[runs.stop], classification=band, seeds=seeds,
        exposure=report.exposure_rates(runs.items, forms.n_items),
        overlap=report.overlap_rate(runs.items, forms.n_items),
        exposure_parameters=exposure_parameters, calibration=calibration, eligibility=eligibility,
        abilities=abilities, design=design, conditional=conditional,
        rules=_rules_of_runs(rules, bank.item_names, exposure_parameters, max_exposure), item_names=tuple(bank.item_names), se_target=rules.se_target,
        min_items=rules.min_items, max_items=max_items, replications=replications, seed=seed,
        bank_size=forms.n_items, max_exposure=max_exposure, cut_scores=rules.cut_scores,
    )
