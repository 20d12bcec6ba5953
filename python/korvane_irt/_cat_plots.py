"""Pictures of simulated adaptive tests, drawn from the arrays of the runs.

Like :mod:`korvane_irt.plotting`, every function draws into the Axes given as
``ax`` (or into a new figure), returns that Axes, and imports matplotlib only
when a picture is drawn.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any

import numpy as np
from numpy.typing import ArrayLike

from ._checks import as_numbers, check_positive
from .errors import InputTypeError, ParameterError
from .plotting import _THETA_LABEL, _axes

__all__ = ["plot_conditional", "plot_exposure", "plot_theta_history"]


def _rates(rates: ArrayLike) -> np.ndarray:
    r = as_numbers(rates, "rates")
    if r.ndim != 1 or r.size == 0:
        raise ParameterError(f"rates must be a non-empty 1-D array (one exposure rate per item), got shape {r.shape}")
    if not np.isfinite(r).all() or r.min() < 0.0 or r.max() > 1.0:
        raise ParameterError("rates must be finite shares from 0 to 1; compute them with exposure_rates")
    return r


def plot_exposure(
    rates: ArrayLike,
    *,
    max_exposure: float | None = None,
    item_names: Sequence[str] | None = None,
    label_items: int | None = None,
    ax: Any = None,
) -> Any:
    """Draw the item exposure rates, largest first, as one bar per item.

    Parameters
    ----------
    rates : array-like, shape (J,)
        Exposure rate of each item of the bank (share of runs given it).
    max_exposure : float, optional
        The exposure limit of the design, drawn as a dashed red line.
    item_names : sequence of str, optional
        The items' names, in the order of ``rates`` (default item1, item2, ...).
    label_items : int, optional
        How many bars, from the most exposed, carry their item's name.  Default:
        every bar when the bank has at most 40 items (names on the x axis);
        for a larger bank the 10 most exposed items, named in a list beside
        their rates in the upper right corner.
    ax : matplotlib.axes.Axes, optional
        Axes to draw into; a new figure is made when omitted.

    Returns
    -------
    matplotlib.axes.Axes
        One bar per item in decreasing order of exposure (ties in item order);
        a dotted grey line at the rate of perfectly even use (mean test length
        / J); the title gives the largest rate and the share of items never
        given.
    """
    r = _rates(rates)
    limit = None if max_exposure is None else check_positive(max_exposure, "max_exposure")
    if limit is not None and limit > 1.0:
        raise ParameterError(f"max_exposure must be a share from 0 to 1, not {max_exposure!r}")
    J = r.size
    if item_names is None:
        names = [f"item{j + 1}" for j in range(J)]
    else:
        if isinstance(item_names, (str, bytes, dict)) or not hasattr(item_names, "__len__"):
            raise InputTypeError(f"item_names must be a list of names, one per item, not {type(item_names).__name__}")
        names = [str(n) for n in item_names]
        if len(names) != J:
            raise ParameterError(f"{len(names)} item names for {J} exposure rates; give one name per item")
    if label_items is None:
        shown = J if J <= 40 else 10
    elif isinstance(label_items, bool) or not isinstance(label_items, (int, np.integer)) or label_items < 0:
        raise ParameterError(f"label_items must be a whole number of 0 or more, got {label_items!r}")
    else:
        shown = min(int(label_items), J)
    order = np.argsort(-r, kind="stable")
    ordered = r[order]
    ax = _axes(ax)
    rank = np.arange(1, J + 1)
    # thin bars without edges read as a filled profile when the bank is large
    ax.bar(rank, ordered, width=1.0 if J > 60 else 0.8, color="C0", linewidth=0, label="items")
    even = float(r.sum()) / J
    ax.axhline(even, color="0.35", linestyle=":", linewidth=1.4, label=f"even use {even:.3f}")
    top = float(ordered[0])
    if limit is not None:
        ax.axhline(limit, color="C3", linestyle="--", linewidth=1.4, label=f"max exposure {limit:g}")
        top = max(top, limit)
    ax.set_xlim(0.5, J + 0.5)
    ax.set_ylim(0.0, max(top, 1e-3) * 1.15)
    ax.set_ylabel("Exposure rate (share of runs)")
    if J <= 40 and shown == J:  # every name under its bar
        ax.set_xticks(rank)
        ax.set_xticklabels([names[j] for j in order], rotation=90, fontsize="small" if J <= 20 else "x-small")
        ax.set_xlabel("Items, from most to least exposed")
    else:
        if shown:  # the ranks stay on the axis; the names of the first ones go into a list
            width = max(len(names[j]) for j in order[:shown])
            listing = "\n".join(f"{k:>{len(str(shown))}}. {names[j]:<{width}}  {r[j]:.3f}"
                                 for k, j in enumerate(order[:shown], start=1))
            ax.text(0.98, 0.78, "Most exposed\n" + listing, transform=ax.transAxes, ha="right", va="top",
                    multialignment="left", fontsize="x-small", family="monospace",
                    bbox={"facecolor": "white", "edgecolor": "0.8", "alpha": 0.9})
        ax.set_xlabel("Items, from most to least exposed (rank)")
    unused = float(np.mean(r == 0.0))
    ax.set_title(f"Item exposure: max rate {ordered[0]:.3f}, {unused:.1%} of {J} items never given")
    ax.grid(True, axis="y", alpha=0.3)
    ax.legend(loc="upper right", fontsize="small", frameon=False)
    return ax


def _series(values: ArrayLike, name: str, n: int) -> np.ndarray:
    out = as_numbers(values, name)
    if out.ndim != 1 or out.size != n:
        raise ParameterError(f"{name} must be a 1-D array with one value per group ({n}), got shape {out.shape}")
    return out


def plot_conditional(
    group_theta: ArrayLike,
    bias: ArrayLike,
    rmse: ArrayLike,
    mean_items: ArrayLike,
    *,
    ax: Any = None,
) -> Any:
    """Draw the bias and RMSE of the final estimate against true ability, and the mean test length.

    Parameters
    ----------
    group_theta : array-like, shape (G,)
        Mean true ability of each group of runs (grid point or ability bin).
    bias, rmse : array-like, shape (G,)
        Bias and root mean squared error of the final estimate in each group.
    mean_items : array-like, shape (G,)
        Mean test length in each group, drawn on a right-hand axis available
        afterwards as ``ax.length_axes``.
    ax : matplotlib.axes.Axes, optional
        Axes to draw into; a new figure is made when omitted.

    Returns
    -------
    matplotlib.axes.Axes
        The Axes of the bias and RMSE curves (groups without runs, NaN,
        leave gaps), with a thin line at zero error.
    """
    x = as_numbers(group_theta, "group_theta")
    if x.ndim != 1 or x.size == 0:
        raise ParameterError(f"group_theta must be a non-empty 1-D array, got shape {x.shape}")
    b = _series(bias, "bias", x.size)
    e = _series(rmse, "rmse", x.size)
    k = _series(mean_items, "mean_items", x.size)
    ax = _axes(ax)
    handles = ax.plot(x, b, marker="o", markersize=4, color="C0", label="bias")
    handles += ax.plot(x, e, marker="o", markersize=4, color="C1", label="RMSE")
    ax.axhline(0.0, color="0.3", linewidth=0.8, label="_zero")
    drawn = np.concatenate([b, e, [0.0]])
    drawn = drawn[np.isfinite(drawn)]
    low, high = float(drawn.min()), float(drawn.max())
    span = max(high - low, 1e-3)
    ax.set_ylim(low - 0.05 * span, high + 0.25 * span)  # headroom for the legend row
    ax.set_xlabel(_THETA_LABEL + " (true)")
    ax.set_ylabel("Error of the final estimate")
    ax.set_title("Bias, RMSE and test length by true ability")
    ax.grid(True, alpha=0.3)
    twin = ax.twinx()
    handles += twin.plot(x, k, color="0.4", linestyle=":", marker="s", markersize=3, label="mean length")
    twin.set_ylabel("Mean test length (items)")
    longest = float(np.nanmax(k)) if np.isfinite(k).any() else 1.0
    twin.set_ylim(0.0, max(longest, 1.0) * 1.3)
    ax.length_axes = twin
    ax.legend(handles=handles, loc="upper center", fontsize="small", frameon=False, ncol=len(handles))
    return ax


def _chosen_runs(runs: Sequence[int] | int | None, n: int) -> list[int]:
    if runs is None:
        return list(range(min(5, n)))
    picked = [runs] if isinstance(runs, (int, np.integer)) else list(runs)
    out = []
    for run in picked:
        if isinstance(run, bool) or not isinstance(run, (int, np.integer)) or not 0 <= int(run) < n:
            raise ParameterError(f"run {run!r} is not a run position; runs are numbered 0..{n - 1}")
        out.append(int(run))
    return out


def plot_theta_history(
    theta_history: ArrayLike,
    theta: ArrayLike,
    runs: Sequence[int] | int | None = None,
    *,
    ax: Any = None,
) -> Any:
    """Draw the ability estimate after each item for a few runs, with each run's true ability.

    Parameters
    ----------
    theta_history : array-like, shape (N, L + 1)
        Estimate before any answer (column 0) and after each answer, NaN
        after the end of the run.
    theta : array-like, shape (N,)
        True ability of each run.
    runs : int or sequence of int, optional
        Positions of the runs to draw (default the first five).
    ax : matplotlib.axes.Axes, optional
        Axes to draw into; a new figure is made when omitted.

    Returns
    -------
    matplotlib.axes.Axes
        Per run a solid line with markers (the estimate after 0, 1, 2, ...
        items; infinite estimates are left out) and a dotted horizontal line
        at its true ability in the same colour.
    """
    history = as_numbers(theta_history, "theta_history")
    if history.ndim != 2:
        raise ParameterError(f"theta_history must be 2-D (runs x items answered + 1), got shape {history.shape}")
    true = as_numbers(theta, "theta")
    if true.ndim != 1 or true.size != history.shape[0]:
        raise ParameterError(f"theta must hold one true ability per run ({history.shape[0]}), got shape {true.shape}")
    chosen = _chosen_runs(runs, history.shape[0])
    if not chosen:
        raise ParameterError("no run to draw; give at least one run")
    ax = _axes(ax)  # raises MissingDependencyError without matplotlib
    from matplotlib.ticker import MaxNLocator

    steps = np.arange(history.shape[1])
    for k, i in enumerate(chosen):
        colour = f"C{k % 10}"
        path = np.where(np.isfinite(history[i]), history[i], np.nan)
        ax.plot(steps, path, color=colour, marker="o", markersize=3, linewidth=1.5, label=f"run {i}")
        ax.axhline(true[i], color=colour, linestyle=":", linewidth=1.2, label=f"_true {i}")
    answered = [int(np.flatnonzero(np.isfinite(history[i]))[-1]) for i in chosen if np.isfinite(history[i]).any()]
    ax.set_xlim(-0.3, (max(answered) if answered else 1) + 0.3)
    ax.xaxis.set_major_locator(MaxNLocator(integer=True))
    ax.set_xlabel("Items answered")
    ax.set_ylabel("Ability estimate θ̂ (dotted: true θ)")
    ax.set_title(f"Ability estimate after each item, {len(chosen)} run{'s' if len(chosen) != 1 else ''}")
    drawn = np.concatenate([history[chosen].ravel(), true[chosen]])
    drawn = drawn[np.isfinite(drawn)]
    if drawn.size:  # room around the outermost true ability, whose dotted line would sit on the frame
        low, high = float(drawn.min()), float(drawn.max())
        pad = 0.08 * max(high - low, 0.5)
        ax.set_ylim(low - pad, high + pad)
    ax.grid(True, alpha=0.3)
    # beside the axes, where no path or dotted line runs through it
    ax.legend(loc="upper left", bbox_to_anchor=(1.01, 1.0), fontsize="small", frameon=False)
    return ax
