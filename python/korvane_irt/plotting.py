"""The usual IRT pictures, drawn with matplotlib (an optional dependency).

Every function draws into the Axes given as ``ax`` (or into a new figure)
and returns that Axes, so pictures can be combined and saved by the caller::

    ax = plot_icc(model)
    ax.figure.savefig("icc.png", dpi=150)

matplotlib is imported only when a picture is drawn.
"""

from __future__ import annotations

from typing import Any, Sequence

import numpy as np
from numpy.typing import ArrayLike

from ._checks import as_numbers, install_hint
from .errors import MissingDependencyError, ParameterError

__all__ = [
    "MissingDependencyError",
    "plot_icc",
    "plot_category_curves",
    "plot_information",
    "plot_cat",
    "plot_q3",
    "plot_sx2",
    "plot_person_fit",
    "plot_reliability",
]

_THETA_LABEL = "Ability θ"


def _pyplot() -> Any:
    try:
        import matplotlib.pyplot as plt
    except ImportError as exc:
        raise MissingDependencyError(
            "drawing pictures needs matplotlib; " + install_hint("matplotlib", "plot")
        ) from exc
    return plt


def _axes(ax: Any, figsize: tuple[float, float] = (6.4, 4.2)) -> Any:
    if ax is not None:
        return ax
    plt = _pyplot()
    _, ax = plt.subplots(figsize=figsize, layout="constrained")
    return ax


def _theta_grid(theta: ArrayLike | None) -> np.ndarray:
    if theta is None:
        return np.linspace(-4.0, 4.0, 241)
    values = as_numbers(theta, "theta").reshape(-1)
    if values.size < 2 or not np.isfinite(values).all():
        raise ParameterError("theta must hold at least two finite abilities to draw a curve")
    return np.sort(values)


def _item_selection(model: Any, items: Sequence[Any] | None) -> list[int]:
    names = list(getattr(model, "item_names", ()))
    n_items = len(np.asarray(model.discrimination))
    if items is None:
        return list(range(n_items))
    chosen = []
    for item in [items] if isinstance(items, (str, int, np.integer)) else list(items):
        if isinstance(item, (int, np.integer)) and not isinstance(item, bool):
            if not -n_items <= int(item) < n_items:
                raise ParameterError(f"item index {item} is out of range for {n_items} items")
            chosen.append(int(item) % n_items)
        elif item in names:
            chosen.append(names.index(item))
        else:
            raise ParameterError(f"{item!r} is not an item name or index of the model")
    return chosen


def _name(model: Any, j: int) -> str:
    names = getattr(model, "item_names", None)
    return str(names[j]) if names else f"item{j + 1}"


def plot_icc(
    model: Any,
    items: Sequence[Any] | None = None,
    *,
    theta: ArrayLike | None = None,
    ax: Any = None,
    legend: bool | None = None,
) -> Any:
    """Draw item characteristic curves: P(correct) against ability, one line per item.

    Parameters
    ----------
    model : IRTModel
        The fitted model.
    items : sequence of item names or indices, optional
        Items to draw (default all).
    theta : array-like, optional
        Abilities at which the curves are drawn (default -4 to 4).
    ax : matplotlib.axes.Axes, optional
        Axes to draw into; a new figure is made when omitted.
    legend : bool, optional
        Label the curves with the item names in a legend (default: when at
        most 30 items are drawn; beside the axes for more than 8).

    Returns
    -------
    matplotlib.axes.Axes
        The Axes drawn into.
    """
    grid = _theta_grid(theta)
    chosen = _item_selection(model, items)
    ax = _axes(ax)
    bank = getattr(model, "bank", None)
    polytomous = bank is not None and not bank.is_dichotomous
    if polytomous:
        # the expected category (0..K-1) of every item, the polytomous counterpart of P(correct)
        p = bank.expected_scores(grid)
    else:
        p = np.asarray(model.probability(grid))
    n = len(chosen)
    if n <= 10:
        colours = [f"C{k}" for k in range(n)]
    else:  # more curves than the default cycle has colours: no two alike
        cmap = _pyplot().get_cmap("tab20" if n <= 20 else "viridis")
        colours = [cmap(k / max(n - 1, 1)) if n > 20 else cmap(k) for k in range(n)]
    for j, colour in zip(chosen, colours):
        ax.plot(grid, p[:, j], label=_name(model, j), linewidth=1.6, color=colour)
    ax.set_xlim(grid[0], grid[-1])
    if polytomous:
        ax.set_ylim(0.0, max(bank.n_categories[j] - 1 for j in chosen) if chosen else 1.0)
        ax.set_ylabel("Expected score (category 0 = lowest code)")
        ax.set_title("Expected item scores")
    else:
        ax.set_ylim(0.0, 1.0)
        ax.set_ylabel("P(correct)")
        ax.set_title("Item characteristic curves")
    ax.set_xlabel(_THETA_LABEL)
    ax.grid(True, alpha=0.3)
    if legend is None:
        legend = n <= 30
    if legend and chosen:
        if n <= 8:
            ax.legend(loc="lower right", fontsize="small", frameon=False)
        else:  # beside the axes, where it hides no curve
            ax.legend(loc="upper left", bbox_to_anchor=(1.01, 1.0), fontsize="x-small", frameon=False,
                      ncol=1 if n <= 15 else 2)
    return ax


def plot_category_curves(
    model: Any,
    item: Any,
    *,
    theta: ArrayLike | None = None,
    ax: Any = None,
) -> Any:
    """Draw the category response curves of one item: P(category k) against ability.

    Parameters
    ----------
    model : IRTModel
        A model of any item family.
    item : str or int
        The item's name or index.
    theta : array-like, optional
        Abilities at which the curves are drawn (default -4 to 4).
    ax : matplotlib.axes.Axes, optional
        Axes to draw into; a new figure is made when omitted.

    Returns
    -------
    matplotlib.axes.Axes
        The Axes drawn into; one line per category, labelled with its
        original response code.
    """
    grid = _theta_grid(theta)
    if isinstance(item, (list, tuple)):
        raise ParameterError("plot_category_curves draws one item; call it once per item")
    (j,) = _item_selection(model, [item])
    bank = model._as_bank()
    P = bank.category_probabilities(grid)[:, j, :bank.n_categories[j]]
    ax = _axes(ax)
    for k, code in enumerate(bank.labels[j]):
        ax.plot(grid, P[:, k], linewidth=1.8, color=f"C{k % 10}", label=f"code {code}")
    ax.set_xlim(grid[0], grid[-1])
    ax.set_ylim(0.0, 1.0)
    ax.set_xlabel(_THETA_LABEL)
    ax.set_ylabel("P(category)")
    ax.set_title(f"Category response curves: {_name(model, j)} ({bank.families[j]})")
    ax.grid(True, alpha=0.3)
    ax.legend(loc="center right", fontsize="small", frameon=False)
    return ax


def plot_information(
    model: Any,
    *,
    theta: ArrayLike | None = None,
    items: bool = False,
    se: bool = True,
    ax: Any = None,
) -> Any:
    """Draw the test information curve and, on a second scale, the standard error.

    Parameters
    ----------
    model : IRTModel
        The fitted model.
    theta : array-like, optional
        Abilities at which the curves are drawn (default -4 to 4).
    items : bool, default False
        Also draw each item's information (thin lines).
    se : bool, default True
        Draw the standard error 1 / sqrt(information) on a right-hand axis
        (available afterwards as ``ax.se_axes``).
    ax : matplotlib.axes.Axes, optional
        Axes to draw into; a new figure is made when omitted.

    Returns
    -------
    matplotlib.axes.Axes
        The Axes of the information curve.
    """
    grid = _theta_grid(theta)
    ax = _axes(ax)
    info = np.asarray(model.test_information(grid), dtype=np.float64)
    handles = ax.plot(grid, info, color="C0", linewidth=2.0, label="test information")
    if items:
        per_item = np.asarray(model.information(grid))
        for j in range(per_item.shape[1]):
            line = ax.plot(grid, per_item[:, j], linewidth=0.8, alpha=0.6, color="0.45",
                           label="item information" if j == 0 else "_item information")
            if j == 0:
                handles += line
    ax.set_xlim(grid[0], grid[-1])
    # headroom above the curves keeps the one-row legend clear of them
    peak = float(np.nanmax(info)) if np.isfinite(info).any() else 1.0
    ax.set_ylim(0.0, max(peak, 1e-3) * 1.22)
    ax.set_xlabel(_THETA_LABEL)
    ax.set_ylabel("Information", color="C0")
    ax.set_title("Test information and standard error")
    ax.grid(True, alpha=0.3)
    if se:
        with np.errstate(divide="ignore"):
            error = 1.0 / np.sqrt(info)
        twin = ax.twinx()
        handles += twin.plot(grid, error, color="C3", linestyle="--", linewidth=1.6, label="standard error")
        twin.set_ylabel("Standard error", color="C3")
        finite = error[np.isfinite(error)]
        top = float(np.quantile(finite, 0.98)) if finite.size else 1.0
        twin.set_ylim(0.0, max(top * 1.22, 1e-3))
        ax.se_axes = twin
    ax.legend(handles=handles, loc="upper left", fontsize="small", frameon=False, ncol=len(handles))
    return ax


def plot_cat(
    result: Any,
    *,
    measures: Sequence[str] = ("bias", "rmse"),
    length: bool = True,
    ax: Any = None,
) -> Any:
    """Draw the conditional bias and RMSE of a simulated adaptive-test design.

    Parameters
    ----------
    result : CATResult
        The result of :func:`korvane_irt.simulate_cat`.
    measures : sequence of {"bias", "rmse", "mean_se"}, default ("bias", "rmse")
        Which conditional measures to draw against ability.
    length : bool, default True
        Draw the mean test length on a right-hand axis (``ax.length_axes``).
    ax : matplotlib.axes.Axes, optional
        Axes to draw into; a new figure is made when omitted.

    Returns
    -------
    matplotlib.axes.Axes
        The Axes of the bias/RMSE curves.
    """
    labels = {"bias": "bias", "rmse": "RMSE", "mean_se": "mean SE"}
    for m in measures:
        if m not in labels:
            raise ParameterError(f"unknown measure {m!r}; choose from {', '.join(labels)}")
    ax = _axes(ax)
    x = np.asarray(result.group_theta)
    handles = []
    for k, m in enumerate(measures):
        handles += ax.plot(x, np.asarray(getattr(result, m)), marker="o", markersize=4, color=f"C{k}", label=labels[m])
    ax.axhline(0.0, color="0.3", linewidth=0.8, label="_zero")
    drawn = np.concatenate([np.asarray(getattr(result, m), dtype=np.float64) for m in measures] + [np.zeros(1)])
    drawn = drawn[np.isfinite(drawn)]
    low, high = float(drawn.min()), float(drawn.max())
    span = max(high - low, 1e-3)
    ax.set_ylim(low - 0.05 * span, high + 0.25 * span)  # room for the legend row
    ax.set_xlabel(_THETA_LABEL)
    ax.set_ylabel("Error of the final estimate")
    ax.set_title(
        f"Adaptive test: SE ≤ {result.se_target:g}, {result.min_items}–{result.max_items} items"
    )
    ax.grid(True, alpha=0.3)
    if length:
        twin = ax.twinx()
        handles += twin.plot(
            x, np.asarray(result.mean_items), color="0.4", linestyle=":", marker="s", markersize=3, label="mean length"
        )
        twin.set_ylabel("Mean test length (items)")
        twin.set_ylim(0.0, max(float(result.max_items), 1.0) * 1.22)
        ax.length_axes = twin
    ax.legend(handles=handles, loc="upper center", fontsize="small", frameon=False, ncol=len(handles))
    return ax


def plot_q3(
    result: Any,
    *,
    item_names: Sequence[str] | None = None,
    annotate: bool | None = None,
    limit: float | None = None,
    cmap: str = "RdBu_r",
    ax: Any = None,
) -> Any:
    """Draw a heat map of the Q3 residual correlations, with a colour bar.

    Parameters
    ----------
    result : LocalDependenceResult or array-like
        The result of :func:`korvane_irt.local_dependence`, or a square Q3
        matrix.
    item_names : sequence of str, optional
        Axis labels (default the result's item names, or 1, 2, ...).
    annotate : bool, optional
        Write the values into the cells (default when there are at most 12 items).
    limit : float, optional
        The colour scale runs from ``-limit`` to ``limit`` (default the largest
        ``|Q3|``, at least 0.1), so 0 is always the neutral colour.
    cmap : str, default "RdBu_r"
        A diverging matplotlib colour map.
    ax : matplotlib.axes.Axes, optional
        Axes to draw into; a new figure is made when omitted.

    Returns
    -------
    matplotlib.axes.Axes
        The Axes of the heat map (the colour bar is ``ax.colorbar``).
    """
    matrix = np.array(getattr(result, "q3", result), dtype=np.float64)
    if matrix.ndim != 2 or matrix.shape[0] != matrix.shape[1]:
        raise ParameterError(f"the Q3 matrix must be square, got shape {matrix.shape}")
    n = matrix.shape[0]
    names = list(item_names if item_names is not None else getattr(result, "item_names", None) or range(1, n + 1))
    if len(names) != n:
        raise ParameterError(f"{len(names)} item names for a {n} x {n} matrix")
    shown = matrix.copy()
    np.fill_diagonal(shown, np.nan)  # the diagonal carries no statistic
    finite = np.abs(shown[np.isfinite(shown)])
    if limit is None:
        limit = max(float(finite.max()) if finite.size else 0.0, 0.1)
    ax = _axes(ax, figsize=(max(4.8, 0.45 * n + 2.5), max(4.0, 0.45 * n + 1.5)))
    plt = _pyplot()
    colours = plt.get_cmap(cmap).with_extremes(bad="0.85")  # grey diagonal and NaN pairs
    image = ax.imshow(np.ma.masked_invalid(shown), cmap=colours, vmin=-limit, vmax=limit, interpolation="nearest")
    ax.set_xticks(range(n))
    ax.set_yticks(range(n))
    ax.set_xticklabels([str(s) for s in names], rotation=45 if n > 4 else 0, ha="right" if n > 4 else "center")
    ax.set_yticklabels([str(s) for s in names])
    ax.set_title("Q3 residual correlations")
    ax.colorbar = ax.figure.colorbar(image, ax=ax, shrink=0.85, label="Q3")
    if annotate is None:
        annotate = n <= 12
    if annotate:
        for j in range(n):
            for k in range(n):
                if j != k and np.isfinite(shown[j, k]):
                    strong = abs(shown[j, k]) > 0.6 * limit
                    ax.text(k, j, f"{shown[j, k]:.2f}", ha="center", va="center", fontsize=8,
                            color="white" if strong else "black")
    return ax


def plot_sx2(result: Any, item: Any, *, ax: Any = None) -> Any:
    """Draw one item's S-X2 groups: observed and model-implied mean item scores per summed-score group.

    Parameters
    ----------
    result : ItemFitResult
        The result of :func:`korvane_irt.item_fit`.
    item : str or int
        The item, by name or position.
    ax : matplotlib.axes.Axes, optional
        Axes to draw into; a new figure is made when omitted.

    Returns
    -------
    matplotlib.axes.Axes
        Points (observed) and a line (expected) at the middle score of each
        merged group; the y axis is the proportion correct for a 0/1 item
        and the mean category (0..K-1) for a polytomous one.  Error bars are
        +-2 standard errors of the expected mean in each group.
    """
    names = list(result.item_names)
    if isinstance(item, (int, np.integer)) and not isinstance(item, bool):
        j = int(item)
        if not 0 <= j < len(names):
            raise ParameterError(f"item index {j} is out of range for {len(names)} items (indices count from 0, "
                                 f"as in Python: 0..{len(names) - 1}); or name the item")
    elif str(item) in names:
        j = names.index(str(item))
    else:
        raise ParameterError(f"{item!r} is not an item of the result")
    g = result.groups[j]
    if g.n.size == 0:
        raise ParameterError(f"item {names[j]} has no S-X2 score group to draw")
    ax = _axes(ax)
    K = g.observed.shape[1]
    k = np.arange(K, dtype=np.float64)
    obs = g.observed @ k / g.n
    exp_p = g.expected / g.n[:, None]
    mean = exp_p @ k
    var = exp_p @ (k * k) - mean ** 2
    mid = 0.5 * (g.score_low + g.score_high)
    ax.errorbar(mid, mean, yerr=2.0 * np.sqrt(np.maximum(var, 0.0) / g.n), color="0.45", capsize=3,
                label="expected (±2 SE)")
    ax.plot(mid, obs, "o", color="C3", label="observed")
    ax.set_xlabel("Summed score (merged groups at their middle)")
    ax.set_ylabel("Proportion correct" if K == 2 else "Mean category")
    p = result.sx2_p[j]
    ptext = "p n/a" if not np.isfinite(p) else f"p = {p:.3g}"
    ax.set_title(f"{names[j]}: S-X² = {result.sx2[j]:.2f}, df = {int(result.sx2_df[j])}, {ptext}")
    ax.legend(loc="best")
    return ax


def plot_person_fit(result: Any, *, bins: int = 30, ax: Any = None) -> Any:
    """Draw the distribution of the person-fit values lz, with the N(0, 1) density for reference.

    Parameters
    ----------
    result : PersonFitResult
        The result of :func:`korvane_irt.person_fit`.
    bins : int, default 30
        Histogram bins.
    ax : matplotlib.axes.Axes, optional

    Returns
    -------
    matplotlib.axes.Axes
        A density histogram; negative values are the less typical patterns.
        With estimated abilities lz is narrower than N(0, 1), so the curve
        is a reference, not its null distribution.
    """
    v = np.asarray(result.lz, dtype=np.float64)
    v = v[np.isfinite(v)]
    if v.size == 0:
        raise ParameterError("no person has an lz value to draw")
    ax = _axes(ax)
    ax.hist(v, bins=int(bins), density=True, color="C0", alpha=0.6, label="persons")
    z = np.linspace(min(v.min(), -4.0), max(v.max(), 4.0), 200)
    ax.plot(z, np.exp(-0.5 * z * z) / np.sqrt(2 * np.pi), color="0.3", label="N(0, 1) reference")
    ax.set_xlabel("lz (negative: less typical answers)")
    ax.set_ylabel("Density")
    ax.set_title(f"Person fit: lz of {v.size} persons, {np.mean(v < -2.0):.1%} below -2")
    ax.legend(loc="upper left")
    return ax


def plot_reliability(result: Any, *, ax: Any = None) -> Any:
    """Draw the test information and the conditional standard error of a reliability result.

    Parameters
    ----------
    result : ReliabilityResult
        The result of :func:`korvane_irt.reliability`.
    ax : matplotlib.axes.Axes, optional

    Returns
    -------
    matplotlib.axes.Axes
        The information on the left axis; the standard error 1/sqrt(I) on a
        second axis at the right (``ax.right``).
    """
    ax = _axes(ax)
    ax.plot(result.theta, result.information, color="C0", label="information")
    ax.set_xlabel(_THETA_LABEL)
    ax.set_ylabel("Test information", color="C0")
    right = ax.twinx()
    se = np.where(np.isfinite(result.se), result.se, np.nan)
    right.plot(result.theta, se, color="C3", linestyle="--", label="standard error")
    right.set_ylabel("Standard error", color="C3")
    top = np.nanmax(se[np.abs(result.theta) <= 3]) if np.any(np.abs(result.theta) <= 3) else np.nanmax(se)
    right.set_ylim(0, min(float(top) * 1.1, 5.0))
    ax.set_title(f"Marginal reliability {result.marginal:.3f}")
    ax.right = right
    return ax
