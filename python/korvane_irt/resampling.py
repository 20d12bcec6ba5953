"""Long resampling work: bootstrap standard errors and Gibbs draws of the 2PL model.

Both run in chunks so that a progress bar can move and Ctrl-C is honoured
between kernel calls (see ``_progress``):

- The bootstrap kernel seeds replicate r from ``seed + r``, so replicates
  ``start .. stop - 1`` are one call with ``seed + start``; any split gives
  exactly the numbers of one call.
- The Gibbs kernel draws every random number of a chain, in a fixed order,
  from one generator seeded with ``seed`` and always starts from the same
  values, so one chain cannot be split into pieces that continue each other.
  Chunks are whole chains instead: chain c is one call with ``seed + c``.
"""

from __future__ import annotations

import warnings
from dataclasses import dataclass
from typing import Any

import numpy as np

import korvane

from ._checks import MAX_QUADPTS, check_count, check_memory
from ._fitoptions import MAX_ITER_LIMIT
from ._intake import as_responses
from ._progress import run_chunked
from ._tables import make_table
from ._text import format_columns
from .cat import check_seed
from ._require import require_dichotomous
from .errors import DataWarning, ParameterError, kernel_call

__all__ = ["BootstrapResult", "GibbsResult", "bootstrap", "gibbs"]

# Node counts for which the kernels' grid is a fixed table instead of the
# equally spaced grid with normal weights (the standard-normal scale).
_FIXED_TABLES = (15, 21)


# Upper bounds of the counts: far beyond any analysis, and small enough that
# the count alone cannot ask for more memory or time than a machine has.
MAX_BOOTSTRAP = 100_000  # replicates
MAX_CHAINS = 1_000  # Gibbs chains
MAX_ITERATIONS = 100_000_000  # Gibbs iterations per chain, EM cycles per replicate
MAX_PERSONS = 100_000_000  # simulated persons of a parametric replicate
# A parametric replicate whose simulated data leave an item without one of its
# response categories (everyone right, or everyone wrong, on a dichotomous
# item) has no finite estimate for that item; it is drawn again, at most this
# many times, and left out of the standard errors if every draw lacks one.
MAX_REDRAWS = 20


def _positive_int(value: Any, name: str, lowest: int = 1, highest: int | None = None, why: str = "") -> int:
    return check_count(value, name, lowest, highest, why)


def _check_grid(n_quad: Any) -> int:
    n_quad = _positive_int(n_quad, "n_quad", 5, MAX_QUADPTS, "more nodes do not change the estimates")
    if n_quad in _FIXED_TABLES:
        raise ParameterError(
            f"n_quad = {n_quad} selects a fixed node table of the kernels whose abilities are not on the "
            "standard-normal scale; choose another number of nodes (for instance 41)"
        )
    return n_quad


def _real(value: Any, name: str, example: str) -> float:
    """``value`` as a float if it is a real number (not a bool, not text), or a ParameterError naming ``name``."""
    if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise ParameterError(f"{name} must be a number ({example}), not {value!r}")
    return float(value)


def _check_level(level: Any) -> float:
    """A coverage strictly between 0 and 1, or a ParameterError naming ``level``."""
    value = _real(level, "level", "for instance 0.95")
    if not 0.0 < value < 1.0:
        raise ParameterError(f"level must be between 0 and 1, got {level}")
    return value


def _two_pl_model(model: Any, n_items: int) -> tuple[np.ndarray, np.ndarray]:
    kind = getattr(model, "kind", "2pl")
    if kind != "2pl":
        raise ParameterError(
            f"the bootstrap refits the 2PL model, but the model given is a {kind.upper()} model; "
            "pass a 2PL model (or none)"
        )
    a = np.asarray(model.discrimination, dtype=np.float64)
    b = np.asarray(model.difficulty, dtype=np.float64)
    if a.shape != (n_items,) or b.shape != (n_items,):
        raise ParameterError(f"the model has {a.size} items but the responses have {n_items}")
    return a, b


@dataclass(frozen=True, repr=False)
class BootstrapResult:
    """Nonparametric bootstrap of the 2PL item parameters.

    Attributes
    ----------
    item_names : tuple of str
        Item names, in column order.
    discrimination, difficulty : numpy.ndarray
        The replicate estimates, shape (n_bootstrap, n_items); row r is
        replicate r.
    estimate_discrimination, estimate_difficulty : numpy.ndarray
        The point estimates the standard errors belong to (the model's, or
        the 2PL EM fit of the full data on the same grid).
    se_discrimination, se_difficulty : numpy.ndarray
        Bootstrap standard errors (standard deviation of the replicates,
        ``ddof=1``), on the standard-normal ability scale.
    level : float
        Coverage of the percentile intervals in ``.table``.
    n_quad, seed : int
        The grid size and the base seed.
    method : str
        "nonparametric" (persons resampled, 2PL EM refits) or "parametric"
        (responses simulated from a model and refitted with
        :func:`korvane_irt.fit`).
    kind : str
        The refitted model ("1pl", "2pl" or "3pl").
    guessing, estimate_guessing, se_guessing : numpy.ndarray or None
        Replicates, estimates and standard errors of the lower asymptotes
        (3PL only).
    converged : numpy.ndarray or None
        Whether each parametric refit converged (None for the nonparametric
        bootstrap, whose kernel does not report it); False for a failed
        replicate.
    redraws : numpy.ndarray or None
        Parametric only: per replicate, how many times its data were drawn
        again because an item lacked one of its response categories (0 for
        most replicates; see :func:`bootstrap`).
    failed : numpy.ndarray or None
        Parametric only: per replicate, True when all ``1 + MAX_REDRAWS``
        draws lacked a category.  Its row of estimates is NaN and it is left
        out of the standard errors and intervals.
    """

    item_names: tuple[str, ...]
    discrimination: np.ndarray
    difficulty: np.ndarray
    estimate_discrimination: np.ndarray
    estimate_difficulty: np.ndarray
    se_discrimination: np.ndarray
    se_difficulty: np.ndarray
    level: float
    n_quad: int
    seed: int
    method: str = "nonparametric"
    kind: str = "2pl"
    guessing: np.ndarray | None = None
    estimate_guessing: np.ndarray | None = None
    se_guessing: np.ndarray | None = None
    converged: np.ndarray | None = None
    redraws: np.ndarray | None = None
    failed: np.ndarray | None = None

    @property
    def n_bootstrap(self) -> int:
        """Number of replicates asked for (failed ones included)."""
        return int(self.discrimination.shape[0])

    @property
    def n_redrawn(self) -> int:
        """Replicates whose data were drawn more than once (0 for the nonparametric bootstrap)."""
        return 0 if self.redraws is None else int(np.count_nonzero(self.redraws))

    @property
    def n_failed(self) -> int:
        """Replicates left out because every draw lacked a category (0 for the nonparametric bootstrap)."""
        return 0 if self.failed is None else int(np.count_nonzero(self.failed))

    def _kept(self, draws: np.ndarray) -> np.ndarray:
        return draws if self.failed is None else draws[~self.failed]

    def interval(self, level: float | None = None) -> dict[str, np.ndarray]:
        """Percentile intervals of the item parameters.

        Parameters
        ----------
        level : float, optional
            Coverage (default the result's ``level``).

        Returns
        -------
        dict of str to numpy.ndarray
            ``a_low``, ``a_high``, ``b_low``, ``b_high``, one value per item.
        """
        level = self.level if level is None else _check_level(level)
        lo, hi = (1.0 - level) / 2.0, (1.0 + level) / 2.0
        a, b = self._kept(self.discrimination), self._kept(self.difficulty)
        if a.shape[0] == 0:
            nan = np.full(len(self.item_names), np.nan)
            return {"a_low": nan, "a_high": nan, "b_low": nan, "b_high": nan}
        qa = np.quantile(a, [lo, hi], axis=0)
        qb = np.quantile(b, [lo, hi], axis=0)
        return {"a_low": qa[0], "a_high": qa[1], "b_low": qb[0], "b_high": qb[1]}

    @property
    def table(self) -> Any:
        """Per item: a, se_a, a_low, a_high, b, se_b, b_low, b_high (and c, se_c for the 3PL)."""
        ci = self.interval()
        columns = {
            "a": self.estimate_discrimination,
            "se_a": self.se_discrimination,
            "a_low": ci["a_low"],
            "a_high": ci["a_high"],
            "b": self.estimate_difficulty,
            "se_b": self.se_difficulty,
            "b_low": ci["b_low"],
            "b_high": ci["b_high"],
        }
        if self.estimate_guessing is not None and self.se_guessing is not None:
            columns["c"] = self.estimate_guessing
            columns["se_c"] = self.se_guessing
        return make_table(columns, index=self.item_names)

    def __repr__(self) -> str:
        if self.method == "parametric":
            head = (
                f"BootstrapResult: {self.n_bootstrap} parametric replicates of the "
                f"{'Rasch' if self.kind == 'rasch' else self.kind.upper()} fit "
                f"({'logits, slope 1' if self.kind == 'rasch' else 'N(0, 1) scale'}), seed {self.seed}"
            )
            if self.n_redrawn:
                head += (f"\n  {self.n_redrawn} replicate(s) drawn again because an item lacked one of its "
                         "response categories")
            if self.n_failed:
                head += (f"; {self.n_failed} of them failed (all {1 + MAX_REDRAWS} draws lacked a category) and "
                         "are left out of the standard errors")
            refits = None if self.converged is None else self.converged[~self.failed] if self.failed is not None \
                else self.converged
            if refits is not None and not refits.all():
                head += f"\n  {int((~refits).sum())} refit(s) did not converge"
        else:
            head = (
                f"BootstrapResult: {self.n_bootstrap} replicates of the 2PL EM fit "
                f"({self.n_quad} nodes, N(0, 1) scale), seed {self.seed}"
            )
        body = format_columns(
            {
                "item": list(self.item_names),
                "a": self.estimate_discrimination,
                "se_a": self.se_discrimination,
                "b": self.estimate_difficulty,
                "se_b": self.se_difficulty,
            }
        )
        return head + "\n" + body

    __str__ = __repr__


def _is_model(value: Any) -> bool:
    return hasattr(value, "discrimination") and hasattr(value, "difficulty") and hasattr(value, "simulate")


def _spread(draws: np.ndarray, n_items: int) -> np.ndarray:
    if draws.shape[0] < 2:
        return np.full(n_items, np.nan)
    return draws.std(axis=0, ddof=1)


def bootstrap(
    data: Any,
    n_bootstrap: int = 200,
    *,
    model: Any = None,
    n_persons: int | None = None,
    seed: int = 0,
    n_quad: int = 41,
    max_iter: int = 2000,
    tol: float = 1e-5,
    level: float = 0.95,
    missing: Any = None,
    chunk_size: int | None = None,
    progress: bool = False,
) -> BootstrapResult:
    """Bootstrap standard errors of the item parameters.

    Given responses, persons are resampled with replacement and the 2PL
    model is refitted by EM for every replicate, on an equally spaced grid
    from -4 to 4 with normal weights (the N(0, 1) ability scale of
    :func:`korvane_irt.fit`).  Given a fitted model instead, the bootstrap is
    parametric: every replicate simulates ``n_persons`` abilities from N(0, 1)
    (from N(0, sigma^2), in logits, for a model in the Rasch form) and their
    responses from the model, and refits the model's kind (1PL, 2PL, 3PL or
    Rasch) with :func:`korvane_irt.fit`.

    A simulated data set in which some item lacks one of its response
    categories (everyone right, or everyone wrong) has no finite estimate for
    that item, so it is drawn again: the replicate's redraw k (k = 1, 2, ...)
    takes fresh abilities and answers from a generator keyed by
    ``(seed, r, k)``, up to ``MAX_REDRAWS`` (20) times.  The result counts the
    redrawn replicates (``redraws``, ``n_redrawn``); a replicate whose every
    draw lacks a category fails, keeps a row of NaN, is left out of the
    standard errors and intervals (``failed``, ``n_failed``) and is reported
    by a :class:`~korvane_irt.DataWarning`.  Conditioning on data in which
    every category occurs is what a fit of the observed data does too, since
    such an item would have been removed before fitting.

    Parameters
    ----------
    data : array-like or IRTModel
        Dichotomous responses, persons by items (nonparametric bootstrap), or
        a fitted model (parametric bootstrap).
    n_bootstrap : int, default 200
        Number of replicates.
    model : IRTModel, optional
        Nonparametric only: a 2PL model fitted to the responses; its estimates
        and item names are reported with the standard errors.  Without it the
        full data are fitted once with the replicates' EM on the same grid.
    n_persons : int, optional
        Parametric only: persons per simulated data set (default the number
        the model was fitted to).
    seed : int, default 0
        Base seed.  Nonparametric: replicate r is drawn from ``seed + r``, so
        replicate r of seed s equals replicate r - 1 of seed s + 1.
        Parametric: replicate r draws its abilities from ``seed + r`` and its
        answers from ``seed + r * n_persons`` (one stream per person); its
        redraws, if any, from ``(seed, r, k)``.  Either way the result does
        not depend on ``chunk_size``.
    n_quad : int, default 41
        Nonparametric only: grid nodes (not 15 or 21, which select fixed tables
        on another scale).
    max_iter : int, default 2000
        Nonparametric only: EM iterations per replicate.
    tol : float, default 1e-5
        Nonparametric only: EM stops when the marginal log-likelihood changes
        by less than this.
    level : float, default 0.95
        Coverage of the percentile intervals in ``.table``.
    missing : number or sequence, optional
        Missing-response codes.
    chunk_size : int, optional
        Replicates per kernel call (1 to 100,000); the bar and Ctrl-C act
        between calls.
    progress : bool, default False
        Show a progress bar (tqdm when installed) while stderr is a terminal.

    Returns
    -------
    BootstrapResult
        Replicates, standard errors and intervals (``.table``).

    Examples
    --------
    >>> boot = bootstrap(data, 200, model=model, seed=1)
    >>> boot.table  # doctest: +SKIP
    >>> parametric = bootstrap(model, 100, seed=1)
    """
    require_dichotomous(model, "bootstrap")
    n_bootstrap = _positive_int(n_bootstrap, "n_bootstrap", 0, MAX_BOOTSTRAP,
                                "a few thousand replicates give standard errors and intervals to two digits")
    seed = check_seed(seed)
    level = _check_level(level)
    if chunk_size is not None:
        chunk_size = _positive_int(chunk_size, "chunk_size", 1, MAX_BOOTSTRAP,
                                   "it is the number of replicates per kernel call, or None for the default")
    if _is_model(data):
        if model is not None:
            raise ParameterError("give the model either as data (parametric bootstrap) or as model=, not both")
        return _parametric_bootstrap(data, n_bootstrap, n_persons, seed, level, chunk_size, progress)
    if n_persons is not None:
        raise ParameterError("n_persons is for the parametric bootstrap; pass a fitted model as data to use it")
    n_quad = _check_grid(n_quad)
    max_iter = _positive_int(max_iter, "max_iter", 1, MAX_ITER_LIMIT)
    tol = _real(tol, "tol", "for instance 1e-5")
    if not (np.isfinite(tol) and tol > 0.0):
        raise ParameterError(f"tol must be a positive number, got {tol}")
    resp = as_responses(
        data,
        missing=missing,
        model="2pl",
        item_names=None if model is None else getattr(model, "item_names", None),
        check=False,
    )
    x = resp.matrix
    # every replicate keeps a slope and a location per item; the kernel also
    # holds a resampled copy of the responses while it fits one
    check_memory(3.0 * n_bootstrap * resp.n_items * 8 + 2.0 * x.nbytes, f"n_bootstrap={n_bootstrap:,} replicates",
                 "ask for fewer replicates")
    if model is not None:
        a_hat, b_hat = _two_pl_model(model, resp.n_items)
    else:
        a_hat, b_hat, _, _, _ = kernel_call(korvane.em_fit_2pl, x, n_quad, max_iter, tol)

    def work(start: int, stop: int) -> tuple[np.ndarray, np.ndarray]:
        return kernel_call(
            korvane.bootstrap_fit_2pl, x, stop - start, n_quad, max_iter, tol, (seed + start) % 2**64
        )

    parts = run_chunked(work, n_bootstrap, chunk_size=chunk_size, progress=progress, desc="bootstrap")
    a = np.concatenate([p[0] for p in parts], axis=0)
    b = np.concatenate([p[1] for p in parts], axis=0)
    return BootstrapResult(
        item_names=resp.item_names,
        discrimination=a,
        difficulty=b,
        estimate_discrimination=np.asarray(a_hat, dtype=np.float64),
        estimate_difficulty=np.asarray(b_hat, dtype=np.float64),
        se_discrimination=_spread(a, resp.n_items),
        se_difficulty=_spread(b, resp.n_items),
        level=level,
        n_quad=n_quad,
        seed=seed,
    )


def _lacks_a_category(x: np.ndarray, labels: tuple[tuple[int, ...], ...]) -> bool:
    """Whether some item of the simulated codes ``x`` misses one of its response categories."""
    for j, codes in enumerate(labels):
        seen = np.bincount(x[:, j] - codes[0], minlength=len(codes))
        if np.any(seen[:len(codes)] == 0):
            return True
    return False


def _parametric_bootstrap(
    model: Any,
    n_bootstrap: int,
    n_persons: int | None,
    seed: int,
    level: float,
    chunk_size: int | None,
    progress: bool,
) -> BootstrapResult:
    """Simulate from ``model`` and refit it; replicate r depends on ``seed`` and r only."""
    from .fitting import fit  # the package's own fit, imported here to keep the modules independent

    if n_persons is None:
        n_persons = getattr(model, "n_persons", None)
        if n_persons is None:
            raise ParameterError("the model carries no number of persons; give n_persons= for the simulated data")
    n_persons = _positive_int(n_persons, "n_persons", 2, MAX_PERSONS)
    kind = str(getattr(model, "kind", "2pl"))
    names = tuple(model.item_names)
    n_items = len(names)
    labels = model._as_bank().labels
    # A 3PL is refitted as it was fitted: MAP under its Beta prior on c, or
    # plain maximum likelihood (guessing_prior=None).
    same_prior: dict[str, Any] = {"guessing_prior": model.guessing_prior} if kind == "3pl" else {}
    if getattr(model, "priors", None):
        raise ParameterError("a parametric bootstrap cannot refit the slope and intercept priors of this fit "
                             "(priors=), and without them its replicates would not be the same estimator; "
                             "bootstrap a model fitted without priors=")
    # Abilities are drawn on the model's own scale: N(0, sigma^2) in logits for
    # the Rasch form, whose items are in logits too; N(0, 1) otherwise.
    ability_sd = float(getattr(model, "ability_sd", None) or 1.0) if kind == "rasch" else 1.0
    # one replicate at a time: the simulated responses, their conversion and
    # the fit's posterior on its grid dominate
    nodes = int(getattr(model, "n_quadpts", 61) or 61)
    check_memory(float(n_persons) * (n_items * 12 + nodes * 16) + 4.0 * n_bootstrap * n_items * 8,
                 f"a replicate of n_persons={n_persons:,} simulated persons", "simulate fewer persons")

    def draw(r: int, attempt: int) -> np.ndarray:
        if attempt == 0:
            theta = ability_sd * np.random.default_rng((seed + r) % 2**64).standard_normal(n_persons)
            # The simulation kernel draws person p's answers from its seed + p, so
            # replicate seeds n_persons apart keep every person of every replicate
            # on a stream of its own (seeds one apart would reuse the answers'
            # random numbers of the previous replicate, shifted by one person,
            # and make the replicates correlated).
            answers = (seed + r * n_persons) % 2**64
        else:
            # a redraw takes its abilities and the base seed of its answers
            # from a generator keyed by (seed, r, attempt), away from the
            # streams of the first draws
            rng = np.random.default_rng([seed, r, attempt])
            theta = ability_sd * rng.standard_normal(n_persons)
            answers = int(rng.integers(0, 2**63))
        return np.asarray(model.simulate(theta, seed=answers))

    def replicate(r: int) -> tuple[np.ndarray, np.ndarray, np.ndarray, bool, int, bool]:
        for attempt in range(MAX_REDRAWS + 1):
            x = draw(r, attempt)
            if not _lacks_a_category(x, labels):
                break
        else:
            nan = np.full(n_items, np.nan)
            return nan, nan, nan, False, MAX_REDRAWS, True
        with warnings.catch_warnings():
            # runaway estimates of a replicate are part of the sampling variation
            warnings.simplefilter("ignore", DataWarning)
            refit = fit(x, kind, item_names=names, se=False, **same_prior)
        return refit.discrimination, refit.difficulty, refit.guessing, bool(refit.converged), attempt, False

    def work(start: int, stop: int) -> list[tuple[np.ndarray, np.ndarray, np.ndarray, bool, int, bool]]:
        return [replicate(r) for r in range(start, stop)]

    size = chunk_size if chunk_size is not None else max(1, -(-n_bootstrap // 50))
    reps = [rep for part in run_chunked(work, n_bootstrap, chunk_size=size, progress=progress,
                                        desc="parametric bootstrap") for rep in part]
    shape = (0, n_items)
    a = np.array([r[0] for r in reps]).reshape(-1, n_items) if reps else np.empty(shape)
    b = np.array([r[1] for r in reps]).reshape(-1, n_items) if reps else np.empty(shape)
    c = np.array([r[2] for r in reps]).reshape(-1, n_items) if reps else np.empty(shape)
    failed = np.array([r[5] for r in reps], dtype=bool)
    if failed.any():
        warnings.warn(
            f"{int(failed.sum())} of {n_bootstrap} parametric replicates failed: in each of their "
            f"{1 + MAX_REDRAWS} draws some item lacked one of its response categories, so they are left out of "
            "the standard errors; simulate more persons (n_persons=) or remove items that almost everyone "
            "answers alike", DataWarning, stacklevel=3)
    three = kind == "3pl"
    return BootstrapResult(
        item_names=names,
        discrimination=a,
        difficulty=b,
        estimate_discrimination=np.asarray(model.discrimination, dtype=np.float64),
        estimate_difficulty=np.asarray(model.difficulty, dtype=np.float64),
        se_discrimination=_spread(a[~failed], n_items),
        se_difficulty=_spread(b[~failed], n_items),
        level=level,
        n_quad=0,
        seed=seed,
        method="parametric",
        kind=kind,
        guessing=c if three else None,
        estimate_guessing=np.asarray(model.guessing, dtype=np.float64) if three else None,
        se_guessing=_spread(c[~failed], n_items) if three else None,
        converged=np.array([r[3] for r in reps], dtype=bool),
        redraws=np.array([r[4] for r in reps], dtype=np.int64),
        failed=failed,
    )


def _rhat(draws: np.ndarray) -> np.ndarray:
    """Gelman-Rubin potential scale reduction of draws shaped (chains, draws, items)."""
    m, n = draws.shape[0], draws.shape[1]
    if m < 2 or n < 2:
        return np.full(draws.shape[2], np.nan)
    chain_means = draws.mean(axis=1)
    within = draws.var(axis=1, ddof=1).mean(axis=0)
    between = n * chain_means.var(axis=0, ddof=1)
    with np.errstate(invalid="ignore", divide="ignore"):
        pooled = (n - 1) / n * within + between / n
        return np.sqrt(pooled / within)


@dataclass(frozen=True, repr=False)
class GibbsResult:
    """Posterior draws of the 2PL model from a Metropolis-within-Gibbs sampler.

    Attributes
    ----------
    item_names : tuple of str
        Item names, in column order.
    discrimination, difficulty : numpy.ndarray
        Draws, shape (n_chains, n_draws, n_items).
    theta : numpy.ndarray or None
        Ability draws, shape (n_chains, n_draws, n_persons), or None when not
        kept.
    loglik : numpy.ndarray
        Log-likelihood of each stored state, shape (n_chains, n_draws).
    n_iter, burnin, thin, seed : int
        The sampler settings; chain c was seeded with ``seed + c``.
    """

    item_names: tuple[str, ...]
    discrimination: np.ndarray
    difficulty: np.ndarray
    theta: np.ndarray | None
    loglik: np.ndarray
    n_iter: int
    burnin: int
    thin: int
    seed: int

    @property
    def n_chains(self) -> int:
        """Number of chains."""
        return int(self.discrimination.shape[0])

    @property
    def n_draws(self) -> int:
        """Stored draws per chain."""
        return int(self.discrimination.shape[1])

    @property
    def rhat_discrimination(self) -> np.ndarray:
        """Gelman-Rubin R-hat of every slope (NaN with one chain)."""
        return _rhat(self.discrimination)

    @property
    def rhat_difficulty(self) -> np.ndarray:
        """Gelman-Rubin R-hat of every location (NaN with one chain)."""
        return _rhat(self.difficulty)

    @property
    def table(self) -> Any:
        """Per item: posterior mean and SD of a and b, with R-hat."""
        a = self.discrimination.reshape(-1, len(self.item_names))
        b = self.difficulty.reshape(-1, len(self.item_names))
        with np.errstate(invalid="ignore", divide="ignore"):
            return make_table(
                {
                    "a_mean": a.mean(axis=0) if a.size else np.full(a.shape[1], np.nan),
                    "a_sd": a.std(axis=0, ddof=1) if a.shape[0] > 1 else np.full(a.shape[1], np.nan),
                    "a_rhat": self.rhat_discrimination,
                    "b_mean": b.mean(axis=0) if b.size else np.full(b.shape[1], np.nan),
                    "b_sd": b.std(axis=0, ddof=1) if b.shape[0] > 1 else np.full(b.shape[1], np.nan),
                    "b_rhat": self.rhat_difficulty,
                },
                index=self.item_names,
            )

    def __repr__(self) -> str:
        head = (
            f"GibbsResult: {self.n_chains} chain(s) x {self.n_draws} draws "
            f"({self.n_iter} iterations, burn-in {self.burnin}, thin {self.thin}), seed {self.seed}"
        )
        a = self.discrimination.reshape(-1, len(self.item_names))
        b = self.difficulty.reshape(-1, len(self.item_names))
        if a.shape[0] == 0:
            return head + "\n  (no stored draws)"
        body = format_columns(
            {
                "item": list(self.item_names),
                "a_mean": a.mean(axis=0),
                "a_sd": a.std(axis=0),
                "b_mean": b.mean(axis=0),
                "b_sd": b.std(axis=0),
            }
        )
        return head + "\n" + body

    __str__ = __repr__


def gibbs(
    responses: Any,
    n_iter: int = 2000,
    *,
    burnin: int = 500,
    thin: int = 1,
    n_chains: int = 1,
    seed: int = 0,
    keep_theta: bool = True,
    missing: Any = None,
    item_names: Any = None,
    progress: bool = False,
) -> GibbsResult:
    """Draw from the posterior of the 2PL model by Metropolis-within-Gibbs sampling.

    Each iteration updates every ability, then every slope, then every
    location by one random-walk Metropolis step; priors are N(0, 1) for the
    abilities and the locations and log-normal(0, 1) for the slopes, so the
    draws are on the standard-normal ability scale.  Every chain starts at
    abilities 0, slopes 1, locations 0.

    Parameters
    ----------
    responses : array-like
        Dichotomous responses, persons by items.
    n_iter : int, default 2000
        Iterations per chain, burn-in included.
    burnin : int, default 500
        Iterations discarded at the start of each chain.
    thin : int, default 1
        Keep every ``thin``-th iteration after the burn-in.
    n_chains : int, default 1
        Independent chains; chain c is seeded with ``seed + c`` and is one
        kernel call (a chain cannot be split, so the progress bar and Ctrl-C
        act between chains).
    seed : int, default 0
        Base seed.
    keep_theta : bool, default True
        Keep the ability draws (n_chains x n_draws x n_persons values).
    missing : number or sequence, optional
        Missing-response codes.
    item_names : sequence of str, optional
        Names for the items.
    progress : bool, default False
        Show a progress bar over chains while stderr is a terminal.

    Returns
    -------
    GibbsResult
        The draws, their log-likelihoods and a summary ``.table``.

    Examples
    --------
    >>> post = gibbs(data, 3000, burnin=1000, n_chains=2, seed=7)
    >>> post.table  # doctest: +SKIP
    """
    n_iter = _positive_int(n_iter, "n_iter", 0, MAX_ITERATIONS)
    burnin = _positive_int(burnin, "burnin", 0, MAX_ITERATIONS)
    thin = _positive_int(thin, "thin", 1, MAX_ITERATIONS)
    n_chains = _positive_int(n_chains, "n_chains", 1, MAX_CHAINS,
                             "a handful of chains is enough to check convergence")
    seed = check_seed(seed)
    resp = as_responses(responses, missing=missing, model="2pl", item_names=item_names)
    x = resp.matrix
    # Each chain returns its kept draws (slopes, locations, log-likelihood and,
    # with keep_theta, every ability); stacking the chains copies them once more.
    kept = max(0, n_iter - burnin) // thin + 1
    per_draw = 2 * resp.n_items + 1 + resp.n_persons * (1 if keep_theta else 0)
    check_memory(2.0 * n_chains * kept * per_draw * 8 + 8.0 * kept * resp.n_persons,
                 f"n_chains={n_chains:,} chains of {kept:,} kept draws of {per_draw:,} values",
                 "use fewer chains or iterations, a larger thin, or keep_theta=False")

    def work(start: int, stop: int) -> list[tuple[np.ndarray, np.ndarray, np.ndarray | None, np.ndarray]]:
        out = []
        for chain in range(start, stop):
            a, b, th, ll = kernel_call(korvane.gibbs_sample_2pl, x, n_iter, burnin, thin, (seed + chain) % 2**64)
            out.append((a, b, th if keep_theta else None, ll))
        return out

    chains = [c for part in run_chunked(work, n_chains, chunk_size=1, progress=progress, desc="Gibbs chains") for c in part]
    return GibbsResult(
        item_names=resp.item_names,
        discrimination=np.stack([c[0] for c in chains]),
        difficulty=np.stack([c[1] for c in chains]),
        theta=np.stack([c[2] for c in chains if c[2] is not None]) if keep_theta else None,
        loglik=np.stack([c[3] for c in chains]),
        n_iter=n_iter,
        burnin=burnin,
        thin=thin,
        seed=seed,
    )
