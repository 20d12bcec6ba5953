"""Summaries of simulated adaptive tests, computed from the arrays of the runs.

Every function here takes plain arrays (the items given in each run, the true
and estimated abilities, the standard errors, the test lengths) and needs no
model, so the summaries can be recomputed from saved runs.  The conventions:

* ``administered`` is an (N, L) integer array of item positions 0..J-1 in the
  order given, padded with -1 after the last item of a shorter run;
* an infinite standard error (a maximum-likelihood estimate before the first
  mixed answer pattern) is a legitimate outcome: means of standard errors are
  taken over the finite ones and the infinite ones are counted separately.
"""

from __future__ import annotations

from typing import Any

import numpy as np
from numpy.typing import ArrayLike

from ._checks import as_numbers, check_count, check_positive
from ._tables import make_table
from .errors import ParameterError

__all__ = [
    "classification_summary",
    "conditional_table",
    "decile_groups",
    "exposure_allowance",
    "exposure_rates",
    "exposure_summary",
    "format_overall",
    "length_distribution",
    "overall_summary",
    "overlap_rate",
]

# Bank sizes are counted in 32 bits by the kernels.
_MAX_BANK = int(np.iinfo(np.int32).max)


# ----------------------------------------------------------------------------
# input checks
# ----------------------------------------------------------------------------


def _administered(administered: ArrayLike, bank_size: int) -> tuple[np.ndarray, int]:
    """The (N, L) item array as int64, checked against the bank, and the bank size."""
    J = check_count(bank_size, "bank_size", 1, _MAX_BANK, "the kernels count items in 32 bits")
    raw = np.asarray(administered)
    if raw.ndim != 2:
        raise ParameterError(
            f"administered must be a 2-D array (runs x test positions), got {raw.ndim} dimension(s)"
        )
    if raw.size and not np.issubdtype(raw.dtype, np.integer):
        raise ParameterError(
            f"administered must hold integer item positions (-1 for padding), got dtype {raw.dtype}"
        )
    items = raw.astype(np.int64, copy=False)
    if items.size and (items.min() < -1 or items.max() >= J):
        raise ParameterError(
            f"administered holds item positions outside 0..{J - 1} (and -1 for padding); "
            "check bank_size or the item array"
        )
    given = items >= 0
    # padding only after the last item: once a row holds -1 it holds nothing else
    if given.shape[1] > 1 and np.any(given[:, 1:] & ~given[:, :-1]):
        raise ParameterError("administered has an item after a -1; pad each run with -1 only after its last item")
    ordered = np.sort(np.where(given, items, -1), axis=1)
    if ordered.shape[1] > 1 and np.any((ordered[:, 1:] == ordered[:, :-1]) & (ordered[:, 1:] >= 0)):
        raise ParameterError("administered gives an item twice within one run; each run uses an item at most once")
    return items, J


def _vector(values: ArrayLike, name: str) -> np.ndarray:
    out = as_numbers(values, name)
    if out.ndim != 1:
        raise ParameterError(f"{name} must be a 1-D array (one value per run), got shape {out.shape}")
    return out


def _finite(values: ArrayLike, name: str) -> np.ndarray:
    out = _vector(values, name)
    if not np.isfinite(out).all():
        raise ParameterError(f"{name} holds NaN or infinite values; give one finite ability per run")
    return out


def _standard_errors(values: ArrayLike, n: int) -> np.ndarray:
    se = _vector(values, "se")
    if se.size != n:
        raise ParameterError(f"se has {se.size} values for {n} runs; give one standard error per run")
    if np.isnan(se).any() or (se < 0).any():
        raise ParameterError("se holds NaN or negative values; standard errors are non-negative (inf is allowed)")
    return se


def _lengths(values: ArrayLike, n: int | None = None) -> np.ndarray:
    raw = np.asarray(values)
    if raw.ndim != 1:
        raise ParameterError(f"n_items must be a 1-D array (one test length per run), got shape {raw.shape}")
    if raw.size and not np.issubdtype(raw.dtype, np.integer):
        raise ParameterError(f"n_items must hold integer test lengths, got dtype {raw.dtype}")
    lengths = raw.astype(np.int64, copy=False)
    if lengths.size and lengths.min() < 0:
        raise ParameterError("n_items holds negative test lengths")
    if n is not None and lengths.size != n:
        raise ParameterError(f"n_items has {lengths.size} values for {n} runs; give one test length per run")
    return lengths


def _runs(theta: ArrayLike, theta_hat: ArrayLike) -> tuple[np.ndarray, np.ndarray]:
    true = _finite(theta, "theta")
    hat = _finite(theta_hat, "theta_hat")
    if hat.size != true.size:
        raise ParameterError(f"theta_hat has {hat.size} values and theta {true.size}; give one of each per run")
    return true, hat


# ----------------------------------------------------------------------------
# item exposure
# ----------------------------------------------------------------------------


def _item_counts(items: np.ndarray, J: int) -> np.ndarray:
    return np.bincount(items[items >= 0], minlength=J).astype(np.int64)


def exposure_rates(administered: ArrayLike, bank_size: int) -> np.ndarray:
    """Share of the runs in which each item of the bank was given.

    Parameters
    ----------
    administered : array-like of int, shape (N, L)
        Item positions (0..J-1) given in each run, padded with -1 after the
        last item of a shorter run.
    bank_size : int
        Number of items J in the bank.

    Returns
    -------
    numpy.ndarray
        float64 array of shape (J,): the number of runs that were given item
        j, divided by N.  The rates sum to the mean test length.  With no
        runs (N = 0) every rate is NaN.

    Raises
    ------
    ParameterError
        For a non-integer or non-2-D array, positions outside the bank, an
        item after the padding, or an item given twice within one run.
    """
    items, J = _administered(administered, bank_size)
    n_runs = items.shape[0]
    if n_runs == 0:
        return np.full(J, np.nan)
    return _item_counts(items, J) / float(n_runs)


def overlap_rate(administered: ArrayLike, bank_size: int) -> float:
    """Expected share of its items that a test has in common with another examinee's test.

    With c_j the number of runs given item j and L_i the length of run i,

        T = sum_j c_j (c_j - 1) / ((N - 1) * sum_i L_i),

    which is the sum over all pairs of runs of the items they share,
    |A_i ∩ A_k|, divided by the sum over the pairs of their mean length
    (L_i + L_k) / 2.  For tests of one length L it reduces to the usual
    N sum_j r_j^2 / ((N - 1) L) - 1 / (N - 1), r_j the exposure rates.

    Parameters
    ----------
    administered : array-like of int, shape (N, L)
        Item positions given in each run, padded with -1.
    bank_size : int
        Number of items in the bank.

    Returns
    -------
    float
        The overlap rate, from 0 (no two tests share an item) to 1 (every
        run took the same items); NaN with fewer than two runs or when no
        item was given at all.
    """
    items, J = _administered(administered, bank_size)
    n_runs = items.shape[0]
    total_length = int(np.count_nonzero(items >= 0))
    if n_runs < 2 or total_length == 0:
        return float("nan")
    counts = _item_counts(items, J).astype(np.float64)
    return float(np.sum(counts * (counts - 1.0)) / ((n_runs - 1) * total_length))


def exposure_summary(rates: ArrayLike, max_exposure: float | None = None) -> dict[str, float]:
    """Evenness of the item exposure rates of a design.

    Parameters
    ----------
    rates : array-like, shape (J,)
        Exposure rates of the bank's items (see :func:`exposure_rates`), each
        from 0 to 1.
    max_exposure : float, optional
        The exposure limit of the design, from 0 to 1; items above it are
        counted.

    Returns
    -------
    dict
        ``max_rate``: the largest rate; ``mean_length``: the sum of the rates
        (the mean test length L); ``share_unused``: the share of items never
        given; ``share_over``: the share of items with a rate above
        ``max_exposure`` (NaN without a limit); ``chi_square``: the evenness
        index sum_j (r_j - L/J)^2 / (L/J), 0 when every item is given equally
        often and largest when the same L items make every test (NaN when no
        item was given).
    """
    r = _vector(rates, "rates")
    if r.size == 0:
        raise ParameterError("rates is empty; give one exposure rate per item of the bank")
    if not np.isfinite(r).all() or r.min() < 0.0 or r.max() > 1.0:
        raise ParameterError("rates must be finite shares from 0 to 1 (one per item); compute them with exposure_rates")
    limit = None if max_exposure is None else check_positive(max_exposure, "max_exposure")
    if limit is not None and limit > 1.0:
        raise ParameterError(f"max_exposure must be a share from 0 to 1, not {max_exposure!r}")
    mean_length = float(r.sum())
    even = mean_length / r.size
    chi_square = float(np.sum((r - even) ** 2) / even) if even > 0 else float("nan")
    return {
        "max_rate": float(r.max()),
        "mean_length": mean_length,
        "share_unused": float(np.mean(r == 0.0)),
        "share_over": float(np.mean(r > limit)) if limit is not None else float("nan"),
        "chi_square": chi_square,
    }


def exposure_allowance(rates: ArrayLike, max_exposure: float, n_runs: int,
                       calibration_examinees: int | None = None) -> dict[str, float]:
    """How far the largest exposure rate lies from the target, against what sampling alone gives.

    An item whose exposure rate is held exactly at the target r still shows,
    in N runs, a rate with the binomial standard error
    ``rate_se = sqrt(r (1 - r) (1 / N + 1 / n_cal))``, where the second term
    counts the examinees of a Sympson-Hetter calibration whose selection
    rates set the parameters (0 when the parameters were given or for the
    other methods).  When m items are held at the target, the largest of
    their rates exceeds it by about the largest of m standard normal draws
    times rate_se (1.5 SEs for 10 items, 2.3 for 50, 2.5 for 100), so the
    largest rate alone does not show a method missing its target.  With m
    the number of items whose rate is at least r - 2 rate_se, the largest
    rate stays below ``max_bound = r + z rate_se``, z = Phi^-1(0.95^(1/m)),
    with probability 0.95 when every one of them is held at the target
    (treating the rates as independent, which slightly overstates the
    spread, since they sum to the mean test length).

    Parameters
    ----------
    rates : array-like, shape (J,)
        Exposure rates of the items.
    max_exposure : float
        The target r, in (0, 1].
    n_runs : int
        Number of runs N the rates come from (at least 1).
    calibration_examinees : int, optional
        Examinees per iteration of the Sympson-Hetter calibration that set
        the parameters.

    Returns
    -------
    dict
        ``rate_se``, ``n_near_target`` (m), ``max_bound`` and
        ``max_excess_se``: (largest rate - r) / rate_se.
    """
    from statistics import NormalDist

    r = _vector(rates, "rates")
    if r.size == 0 or not np.isfinite(r).all():
        raise ParameterError("rates must be finite exposure rates, one per item")
    target = check_positive(max_exposure, "max_exposure")
    if target > 1.0:
        raise ParameterError(f"max_exposure must be a share from 0 to 1, not {max_exposure!r}")
    n = check_count(n_runs, "n_runs", 1, None)
    inverse = 1.0 / n
    if calibration_examinees is not None:
        inverse += 1.0 / check_count(calibration_examinees, "calibration_examinees", 1, None)
    se = float(np.sqrt(target * (1.0 - target) * inverse))
    if se == 0.0:  # a target of 1 caps nothing
        return {"rate_se": 0.0, "n_near_target": 0.0, "max_bound": target, "max_excess_se": float("nan")}
    m = max(1, int(np.count_nonzero(r >= target - 2.0 * se)))
    z = NormalDist().inv_cdf(0.95 ** (1.0 / m))
    top = float(r.max())
    return {"rate_se": se, "n_near_target": float(m), "max_bound": target + z * se,
            "max_excess_se": (top - target) / se}


# ----------------------------------------------------------------------------
# test length
# ----------------------------------------------------------------------------


def length_distribution(n_items: ArrayLike) -> Any:
    """Distribution of the test lengths over the runs.

    Parameters
    ----------
    n_items : array-like of int, shape (N,)
        Number of items given in each run.

    Returns
    -------
    pandas.DataFrame or numpy.ndarray
        One row per length that occurs, in increasing order, with columns
        ``length`` (int64), ``runs`` (int64, runs of that length), ``share``
        (runs / N) and ``cumulative`` (share of runs of at most that length).
        A DataFrame when pandas is installed, else a structured array.
    """
    lengths = _lengths(n_items)
    values, runs = np.unique(lengths, return_counts=True)
    share = runs / float(max(lengths.size, 1))
    cumulative = np.cumsum(runs) / float(max(lengths.size, 1))
    return make_table(
        {
            "length": values.astype(np.int64),
            "runs": runs.astype(np.int64),
            "share": share,
            "cumulative": cumulative,
        }
    )


# ----------------------------------------------------------------------------
# precision by ability
# ----------------------------------------------------------------------------


def decile_groups(theta: ArrayLike, bins: int = 10) -> tuple[np.ndarray, int, np.ndarray]:
    """Group runs into bins of true ability holding (nearly) equal numbers of runs.

    The bin edges are the quantiles of ``theta`` at 0, 1/bins, ..., 1.  Tied
    edges (many runs at one ability) are merged, and bins left empty are
    dropped, so fewer than ``bins`` groups may come back.

    Parameters
    ----------
    theta : array-like, shape (N,)
        True ability of each run (finite).
    bins : int, default 10
        Number of bins asked for (10 gives deciles).

    Returns
    -------
    groups : numpy.ndarray
        int64 array of shape (N,): the group of each run, 0..n_groups-1 in
        increasing order of ability.
    n_groups : int
        Number of groups (every one holds at least one run).
    edges : numpy.ndarray
        float64 array of n_groups + 1 edges: group g holds the runs with
        edges[g] <= theta < edges[g + 1], the last group also theta equal to
        edges[-1]; the outer edges are the smallest and largest ability.
    """
    true = _finite(theta, "theta")
    if true.size == 0:
        raise ParameterError("theta is empty; give the true ability of at least one run")
    n_bins = check_count(bins, "bins", 1, None)
    quantiles = np.quantile(true, np.linspace(0.0, 1.0, n_bins + 1))
    inner = np.unique(quantiles[1:-1])
    low, high = float(true.min()), float(true.max())
    raw = np.searchsorted(inner, true, side="right")
    used, groups = np.unique(raw, return_inverse=True)
    # a group's lower edge is the smallest ability or the inner edge it starts at; a
    # dropped (empty) group only lies on tied edges, so the quantile edges stay at or above min
    lower = np.concatenate([[low], inner])[used]
    edges = np.concatenate([lower, [high]])
    return groups.astype(np.int64).reshape(-1), int(used.size), edges


def _groups(groups: ArrayLike, n_groups: int, n: int) -> tuple[np.ndarray, int]:
    G = check_count(n_groups, "n_groups", 1, None)
    raw = np.asarray(groups)
    if raw.ndim != 1 or raw.size != n:
        raise ParameterError(f"groups must be a 1-D array of one group per run ({n} runs), got shape {raw.shape}")
    if raw.size and not np.issubdtype(raw.dtype, np.integer):
        raise ParameterError(f"groups must hold integer group numbers, got dtype {raw.dtype}")
    g = raw.astype(np.int64, copy=False)
    if g.size and (g.min() < 0 or g.max() >= G):
        raise ParameterError(f"groups holds numbers outside 0..{G - 1}; n_groups must exceed every group number")
    return g, G


def _group_means(groups: np.ndarray, values: np.ndarray, counts: np.ndarray, G: int) -> np.ndarray:
    with np.errstate(invalid="ignore", divide="ignore"):
        means: np.ndarray = np.bincount(groups, values, G) / counts
    return means


def conditional_table(
    theta: ArrayLike,
    theta_hat: ArrayLike,
    se: ArrayLike,
    n_items: ArrayLike,
    groups: ArrayLike,
    n_groups: int,
    se_target: float | None = None,
) -> dict[str, np.ndarray]:
    """Precision and length of the adaptive test within groups of runs (by true ability).

    Parameters
    ----------
    theta, theta_hat : array-like, shape (N,)
        True ability and final estimate of each run (finite).
    se : array-like, shape (N,)
        Final standard error of each run; ``inf`` is allowed.
    n_items : array-like of int, shape (N,)
        Test length of each run.
    groups : array-like of int, shape (N,)
        Group of each run, 0..n_groups-1 (e.g. from :func:`decile_groups`, or
        the grid point of a grid design).
    n_groups : int
        Number of groups; groups without a run get NaN statistics.
    se_target : float, optional
        The standard-error stopping rule; without one ``share_se_met`` is NaN.

    Returns
    -------
    dict of str to numpy.ndarray
        Arrays of length n_groups, in display order (pass the dict to
        ``make_table`` for a table): ``group_theta`` (mean true ability),
        ``n_runs`` (int64), ``bias`` (mean of theta_hat - theta), ``rmse``,
        ``mean_items`` (mean test length), ``mean_se`` (mean of the finite
        standard errors; NaN when none is finite), ``n_infinite_se`` (int64,
        runs ending with an infinite standard error) and ``share_se_met``
        (share of runs with se <= se_target; an infinite SE never meets it).
    """
    true, hat = _runs(theta, theta_hat)
    n = true.size
    errors = _standard_errors(se, n)
    lengths = _lengths(n_items, n)
    g, G = _groups(groups, n_groups, n)
    target = None if se_target is None else check_positive(se_target, "se_target")

    counts = np.bincount(g, minlength=G).astype(np.int64)
    diff = hat - true
    finite = np.isfinite(errors)
    n_finite = np.bincount(g, finite.astype(np.float64), G)
    with np.errstate(invalid="ignore", divide="ignore"):
        mean_se = np.bincount(g, np.where(finite, errors, 0.0), G) / n_finite
    if target is None:
        met = np.full(G, np.nan)
    else:
        met = _group_means(g, (errors <= target).astype(np.float64), counts, G)
    return {
        "group_theta": _group_means(g, true, counts, G),
        "n_runs": counts,
        "bias": _group_means(g, diff, counts, G),
        "rmse": np.sqrt(_group_means(g, diff * diff, counts, G)),
        "mean_items": _group_means(g, lengths.astype(np.float64), counts, G),
        "mean_se": mean_se,
        "n_infinite_se": (counts - n_finite).astype(np.int64),
        "share_se_met": met,
    }


def overall_summary(theta: ArrayLike, theta_hat: ArrayLike, se: ArrayLike, n_items: ArrayLike) -> dict[str, float]:
    """Precision and length of the adaptive test over all runs.

    Parameters
    ----------
    theta, theta_hat : array-like, shape (N,)
        True ability and final estimate of each run (finite).
    se : array-like, shape (N,)
        Final standard error of each run; ``inf`` is allowed.
    n_items : array-like of int, shape (N,)
        Test length of each run.

    Returns
    -------
    dict
        ``n_runs`` (int); ``correlation`` of the estimate with the true
        ability (NaN with fewer than two runs or when either is constant);
        ``bias``; ``rmse``; ``mean_items``; ``mean_se`` over the finite
        standard errors (NaN when none is finite); ``n_infinite_se`` (int),
        the runs left out of ``mean_se``.  Means of zero runs are NaN.
    """
    true, hat = _runs(theta, theta_hat)
    n = true.size
    errors = _standard_errors(se, n)
    lengths = _lengths(n_items, n)
    finite = np.isfinite(errors)
    if n == 0:
        nan = float("nan")
        return {"n_runs": 0, "correlation": nan, "bias": nan, "rmse": nan, "mean_items": nan,
                "mean_se": nan, "n_infinite_se": 0}
    diff = hat - true
    return {
        "n_runs": int(n),
        "correlation": _correlation(true, hat),
        "bias": float(np.mean(diff)),
        "rmse": float(np.sqrt(np.mean(diff * diff))),
        "mean_items": float(np.mean(lengths)),
        "mean_se": float(np.mean(errors[finite])) if finite.any() else float("nan"),
        "n_infinite_se": int(n - np.count_nonzero(finite)),
    }


def _correlation(x: np.ndarray, y: np.ndarray) -> float:
    if x.size < 2:
        return float("nan")
    dx = x - x.mean()
    dy = y - y.mean()
    sxx = float(np.dot(dx, dx))
    syy = float(np.dot(dy, dy))
    if sxx <= 0.0 or syy <= 0.0:
        return float("nan")
    return float(np.clip(np.dot(dx, dy) / np.sqrt(sxx * syy), -1.0, 1.0))


def _number(value: float, layout: str) -> str:
    return format(value, layout) if np.isfinite(value) else "n/a"


def format_overall(summary: dict[str, float]) -> str:
    """One line describing an :func:`overall_summary`, naming the runs with an infinite SE.

    Parameters
    ----------
    summary : dict
        The result of :func:`overall_summary`.

    Returns
    -------
    str
        For example ``"r = 0.962, bias +0.012, RMSE 0.298, mean length 14.30,
        mean SE 0.291 (3 runs with infinite SE left out)"``; values that
        cannot be computed read ``n/a``.
    """
    text = (
        f"r = {_number(summary['correlation'], '.3f')}, bias {_number(summary['bias'], '+.3f')}, "
        f"RMSE {_number(summary['rmse'], '.3f')}, mean length {_number(summary['mean_items'], '.2f')}, "
        f"mean SE {_number(summary['mean_se'], '.3f')}"
    )
    infinite = int(summary["n_infinite_se"])
    if infinite:
        text += f" ({infinite} run{'s' if infinite != 1 else ''} with infinite SE left out)"
    return text


# ----------------------------------------------------------------------------
# classification
# ----------------------------------------------------------------------------


def _cuts(cut_scores: ArrayLike | None) -> np.ndarray:
    if cut_scores is None:
        return np.empty(0)
    cuts = as_numbers(cut_scores, "cut_scores").reshape(-1)
    if not np.isfinite(cuts).all():
        raise ParameterError("cut_scores must be finite abilities")
    cuts = np.sort(cuts)
    if cuts.size > 1 and np.any(cuts[1:] == cuts[:-1]):
        raise ParameterError("cut_scores holds the same value twice; give distinct cut scores")
    return cuts


def classification_summary(theta: ArrayLike, band: ArrayLike, cut_scores: ArrayLike | None) -> dict[str, Any]:
    """Agreement of the assigned performance bands with the bands of the true abilities.

    With K cut scores there are K + 1 bands; the band of an ability is the
    number of cut scores below it (0 for the lowest band).

    Parameters
    ----------
    theta : array-like, shape (N,)
        True ability of each run (finite).
    band : array-like of int, shape (N,)
        Band assigned to each run, 0..K; -1 for every run when there are no
        cut scores.
    cut_scores : array-like or None
        The cut scores on the ability scale (sorted here); None or empty for
        a design without classification.

    Returns
    -------
    dict
        ``cut_scores`` (sorted float64 array); ``true_band`` (int64, shape
        (N,)); ``n_runs`` (int); ``accuracy``: share of runs whose band is
        the true band; ``confusion``: int64 array (K + 1, K + 1) counting the
        runs of true band i (rows) assigned band k (columns);
        ``band_runs``: int64 runs per true band; ``band_accuracy``: per true
        band the share assigned to it (NaN for a band without runs).
        Without cut scores ``accuracy`` is NaN, ``true_band`` is all -1 and
        the arrays per band are empty.
    """
    true = _finite(theta, "theta")
    raw = np.asarray(band)
    if raw.ndim != 1 or raw.size != true.size:
        raise ParameterError(f"band must be a 1-D array of one band per run ({true.size} runs), got shape {raw.shape}")
    if raw.size and not np.issubdtype(raw.dtype, np.integer):
        raise ParameterError(f"band must hold integer band numbers, got dtype {raw.dtype}")
    assigned = raw.astype(np.int64, copy=False)
    cuts = _cuts(cut_scores)
    n_bands = cuts.size + 1
    n = true.size
    if cuts.size == 0:
        if np.any(assigned != -1):
            raise ParameterError("band holds band numbers but there are no cut scores; give the cut_scores used")
        return {
            "cut_scores": cuts,
            "true_band": np.full(n, -1, dtype=np.int64),
            "n_runs": int(n),
            "accuracy": float("nan"),
            "confusion": np.zeros((0, 0), dtype=np.int64),
            "band_runs": np.zeros(0, dtype=np.int64),
            "band_accuracy": np.zeros(0),
        }
    if n and (assigned.min() < 0 or assigned.max() >= n_bands):
        raise ParameterError(
            f"band holds numbers outside 0..{n_bands - 1} for {cuts.size} cut score(s); "
            "give the cut_scores the bands were assigned with"
        )
    # cut scores strictly below the ability: an ability on a cut stays in the lower band
    true_band = np.searchsorted(cuts, true, side="left").astype(np.int64)
    confusion = np.bincount(true_band * n_bands + assigned, minlength=n_bands * n_bands)
    confusion = confusion.reshape(n_bands, n_bands).astype(np.int64)
    band_runs = confusion.sum(axis=1)
    with np.errstate(invalid="ignore", divide="ignore"):
        band_accuracy = np.diag(confusion) / band_runs
    return {
        "cut_scores": cuts,
        "true_band": true_band,
        "n_runs": int(n),
        "accuracy": float(np.trace(confusion) / n) if n else float("nan"),
        "confusion": confusion,
        "band_runs": band_runs,
        "band_accuracy": band_accuracy,
    }
