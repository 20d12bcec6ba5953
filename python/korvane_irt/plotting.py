"""The usual IRT pictures, drawn with matplotlib (an optional dependency).

Every function draws into the Axes given as ``ax`` (or into a new figure)
and returns that Axes, so pictures can be combined and saved by the caller::

    ax = plot_icc(model)
    ax.figure.savefig("icc.png", dpi=150)

matplotlib is imported only when a picture is drawn.
"""

from __future__ import annotations

from typing import Any, Sequence

import korvane
import numpy as np
from numpy.typing import ArrayLike

from ._checks import as_numbers, check_flag, check_positive, install_hint
from ._estimate_checks import _is_location
from ._mh import _scaled
from .errors import MissingDependencyError, ParameterError, ResponseError, kernel_call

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
    "plot_tcc",
    "plot_wright_map",
    "plot_dif",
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
    bank: Any = getattr(model, "bank", None)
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
    legend = n <= 30 if legend is None else check_flag(legend, "legend")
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
    bank = model._own_bank()  # on the model's own ability scale (logits for the Rasch form)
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


def _se_top(error: np.ndarray) -> float:
    """Top of the standard-error axis: the useful range, up to four times the smallest SE.

    Far from the items the SE grows without bound (to 13 and more at the end
    of the grid); an axis fitted to that would squash the range where the
    test measures.  The curve simply leaves the axes there.
    """
    finite = error[np.isfinite(error) & (error > 0.0)]
    if not finite.size:
        return 1.0
    return float(min(finite.max(), 4.0 * finite.min())) * 1.1


def _count_argument(value: Any, name: str) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)) or int(value) < 0:
        raise ParameterError(f"{name} must be a whole number of 0 or more, got {value!r}")
    return int(value)


# The most histogram bars or groups a picture draws: more are not readable, and would only cost memory.
_MAX_BINS = 10_000
# The highest matching score a DIF picture draws (a bar and a point per score).
_MAX_MATCHING_SCORE = 2_000


def _bins_argument(value: Any) -> int:
    bins = _count_argument(value, "bins")
    if not 1 <= bins <= _MAX_BINS:
        raise ParameterError(f"bins must be from 1 to {_MAX_BINS:,}, got {bins:,}")
    return bins


def plot_information(
    model: Any,
    *,
    theta: ArrayLike | None = None,
    items: bool = False,
    label_items: int | None = None,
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
    label_items : int, optional
        With ``items``, how many item curves are named: the items with the
        highest peak information are drawn in colour and named in the legend,
        the others in grey as "other items".  Default: every item when there
        are at most 10, else the 5 most informative.
    se : bool, default True
        Draw the standard error 1 / sqrt(information) on a right-hand axis
        (available afterwards as ``ax.se_axes``).  The axis runs up to four
        times the smallest standard error on the grid (the range where the
        test measures); the curve leaves the axes beyond it.
    ax : matplotlib.axes.Axes, optional
        Axes to draw into; a new figure is made when omitted.

    Returns
    -------
    matplotlib.axes.Axes
        The Axes of the information curve; its lines are the test information
        and then the items' curves in item order.
    """
    grid = _theta_grid(theta)
    items, se = check_flag(items, "items"), check_flag(se, "se")
    if label_items is not None:
        label_items = _count_argument(label_items, "label_items")
    ax = _axes(ax)
    info = np.asarray(model.test_information(grid), dtype=np.float64)
    handles = ax.plot(grid, info, color="C0", linewidth=2.0, label="test information")
    if items:
        per_item = np.asarray(model.information(grid), dtype=np.float64)
        n = per_item.shape[1]
        shown = n if label_items is None and n <= 10 else (5 if label_items is None else label_items)
        peaks = np.where(np.isfinite(per_item), per_item, -np.inf).max(axis=0)
        named = [int(j) for j in np.argsort(-peaks, kind="stable")[:shown]]  # most informative first
        colour = {j: f"C{(k + 1) % 10}" for k, j in enumerate(named)}
        lines: dict[int, Any] = {}
        other = None
        for j in range(n):
            if j in colour:
                (lines[j],) = ax.plot(grid, per_item[:, j], linewidth=1.2, color=colour[j], label=_name(model, j))
            else:
                (line,) = ax.plot(grid, per_item[:, j], linewidth=0.8, alpha=0.6, color="0.55",
                                  label="other items" if other is None else "_other items")
                other = line if other is None else other
        handles += [lines[j] for j in named] + ([other] if other is not None else [])
    ax.set_xlim(grid[0], grid[-1])
    # headroom above the curves keeps the legend clear of them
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
        twin.set_ylim(0.0, max(_se_top(error), 1e-3))
        ax.se_axes = twin
    if len(handles) <= 4:
        ax.legend(handles=handles, loc="upper left", fontsize="small", frameon=False, ncol=len(handles))
    else:  # item names: below the axes, where they hide no curve
        ax.legend(handles=handles, loc="upper center", bbox_to_anchor=(0.5, -0.16), fontsize="small",
                  frameon=False, ncol=min(4, len(handles)))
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


_Q3_STATISTICS = ("adjusted", "q3", "ld_chi2")


def _q3_values(result: Any, statistic: str) -> tuple[np.ndarray, str, str]:
    """The matrix drawn by :func:`plot_q3`, with its title and colour-bar label."""
    if statistic == "ld_chi2":
        if not hasattr(result, "ld_chi2"):
            raise ParameterError("statistic='ld_chi2' needs the result of local_dependence, not a plain matrix")
        return np.array(result.ld_chi2, dtype=np.float64), "LD χ² of item pairs", "LD χ²"
    matrix = np.array(getattr(result, "q3", result), dtype=np.float64)
    if matrix.ndim != 2 or matrix.shape[0] != matrix.shape[1]:
        raise ParameterError(f"the Q3 matrix must be square, got shape {matrix.shape}")
    if statistic == "q3":
        return matrix, "Q3 residual correlations (raw)", "Q3"
    adjusted = getattr(result, "adjusted", None)
    mean = getattr(result, "q3_mean", None)
    if mean is None:  # a plain matrix: its own mean off-diagonal value
        off = matrix[~np.eye(matrix.shape[0], dtype=bool)]
        off = off[np.isfinite(off)]
        mean = float(off.mean()) if off.size else 0.0
    if adjusted is None:
        adjusted = matrix - float(mean)
    return (np.array(adjusted, dtype=np.float64), f"Adjusted Q3 (Q3 − mean Q3, mean {float(mean):.3f})",
            "Q3 − mean Q3")


def plot_q3(
    result: Any,
    *,
    statistic: str = "adjusted",
    item_names: Sequence[str] | None = None,
    annotate: bool | None = None,
    limit: float | None = None,
    cmap: str | None = None,
    ax: Any = None,
) -> Any:
    """Draw a heat map of local dependence between item pairs, with a colour bar.

    Under local independence raw Q3 is not centred on 0 but near
    ``-1 / (n_items - 1)``, so the default picture is the adjusted Q3,
    ``Q3 - mean Q3``: the same quantity that flags a dependent pair.  The
    title and the colour bar say which statistic is drawn.

    Parameters
    ----------
    result : LocalDependenceResult or array-like
        The result of :func:`korvane_irt.local_dependence`, or a square Q3
        matrix (adjusted by its own mean off-diagonal value).
    statistic : {"adjusted", "q3", "ld_chi2"}, default "adjusted"
        ``"adjusted"``: Q3 minus the mean off-diagonal Q3; ``"q3"``: raw Q3;
        ``"ld_chi2"``: the LD chi-square of each pair (needs a
        ``LocalDependenceResult``; with polytomous items its degrees of
        freedom, the result's ``ld_df``, differ between pairs).
    item_names : sequence of str, optional
        Axis labels (default the result's item names, or 1, 2, ...).
    annotate : bool, optional
        Write the values into the cells (default when there are at most 12 items).
    limit : float, optional
        Top of the colour scale.  Q3 scales run from ``-limit`` to ``limit``
        (default the largest absolute value drawn, at least 0.1), so 0 is the
        neutral colour; the LD chi-square scale runs from 0 to ``limit``
        (default the largest value drawn, at least 1), or from ``-limit`` when
        the chi-squares carry the sign of the pair's residual correlation.
    cmap : str, optional
        A matplotlib colour map (default "RdBu_r" for Q3, "Reds" for LD chi-square).
    ax : matplotlib.axes.Axes, optional
        Axes to draw into; a new figure is made when omitted.

    Returns
    -------
    matplotlib.axes.Axes
        The Axes of the heat map (the colour bar is ``ax.colorbar``); the
        diagonal and pairs without a value are grey.
    """
    kind = str(statistic).lower()
    if kind not in _Q3_STATISTICS:
        raise ParameterError(f"statistic must be one of {', '.join(repr(k) for k in _Q3_STATISTICS)}, "
                             f"not {statistic!r}")
    matrix, title, bar_label = _q3_values(result, kind)
    if matrix.ndim != 2 or matrix.shape[0] != matrix.shape[1]:
        raise ParameterError(f"the matrix must be square, got shape {matrix.shape}")
    n = matrix.shape[0]
    names = list(item_names if item_names is not None else getattr(result, "item_names", None) or range(1, n + 1))
    if len(names) != n:
        raise ParameterError(f"{len(names)} item names for a {n} x {n} matrix")
    shown = matrix.copy()
    np.fill_diagonal(shown, np.nan)  # the diagonal carries no statistic
    values = shown[np.isfinite(shown)]
    finite = np.abs(values)
    # a plain chi-square starts at 0; a signed one (the sign of the residual correlation) is diverging
    one_sided = kind == "ld_chi2" and not (values < 0).any()
    if limit is None:
        limit = max(float(finite.max()) if finite.size else 0.0, 1.0 if kind == "ld_chi2" else 0.1)
    else:
        limit = check_positive(limit, "limit")
    low = 0.0 if one_sided else -limit
    ax = _axes(ax, figsize=(max(4.8, 0.45 * n + 2.5), max(4.0, 0.45 * n + 1.5)))
    plt = _pyplot()
    name = cmap if cmap is not None else ("Reds" if one_sided else "RdBu_r")
    colours = plt.get_cmap(name).with_extremes(bad="0.85")  # grey diagonal and NaN pairs
    image = ax.imshow(np.ma.masked_invalid(shown), cmap=colours, vmin=low, vmax=limit, interpolation="nearest")
    ax.set_xticks(range(n))
    ax.set_yticks(range(n))
    ax.set_xticklabels([str(s) for s in names], rotation=45 if n > 4 else 0, ha="right" if n > 4 else "center")
    ax.set_yticklabels([str(s) for s in names])
    ax.set_title(title)
    ax.colorbar = ax.figure.colorbar(image, ax=ax, shrink=0.85, label=bar_label)
    annotate = n <= 12 if annotate is None else check_flag(annotate, "annotate")
    if annotate:
        digits = 1 if kind == "ld_chi2" else 2
        for j in range(n):
            for k in range(n):
                if j != k and np.isfinite(shown[j, k]):
                    strong = abs(shown[j, k]) > 0.6 * limit
                    ax.text(k, j, f"{shown[j, k]:.{digits}f}", ha="center", va="center", fontsize=8,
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
    ax.set_title(f"{names[j]}: S-X² = {result.sx2[j]:.2f}, df = {float(result.sx2_df[j]):.3g}, {ptext}")
    ax.legend(loc="best")
    return ax


def plot_person_fit(result: Any, *, bins: int = 30, ax: Any = None) -> Any:
    """Draw the distribution of the person-fit values, with the N(0, 1) density for reference.

    The corrected statistic (Snijders' lz*, or Zh* for polytomous items) is
    drawn when the result has it (abilities by ML, WLE or MAP); otherwise
    the plain lz (Zh).

    Parameters
    ----------
    result : PersonFitResult
        The result of :func:`korvane_irt.person_fit`.
    bins : int, default 30
        Histogram bins, 1 to 10,000.
    ax : matplotlib.axes.Axes, optional

    Returns
    -------
    matplotlib.axes.Axes
        A density histogram; negative values are the less typical patterns.
        N(0, 1) is the large-sample null distribution of lz*; with estimated
        abilities the plain lz is narrower than N(0, 1), so for it the curve
        is only a reference.
    """
    name = str(getattr(result, "name", "lz"))
    star = getattr(result, "lz_star", None)
    corrected = star is not None and bool(np.isfinite(np.asarray(star, dtype=np.float64)).any())
    v = np.asarray(star if corrected else result.lz, dtype=np.float64)
    label = f"{name}*" if corrected else name
    v = v[np.isfinite(v)]
    if v.size == 0:
        raise ParameterError(f"no person has an {name} value to draw")
    ax = _axes(ax)
    ax.hist(v, bins=_bins_argument(bins), density=True, color="C0", alpha=0.6, label="persons")
    z = np.linspace(min(v.min(), -4.0), max(v.max(), 4.0), 200)
    reference = "N(0, 1), its null distribution" if corrected else "N(0, 1) reference"
    ax.plot(z, np.exp(-0.5 * z * z) / np.sqrt(2 * np.pi), color="0.3", label=reference)
    ax.axvline(-1.645, color="C3", linestyle=":", label="5 % cut (-1.645)")
    ax.set_xlabel(f"{label} (negative: less typical answers)")
    ax.set_ylabel("Density")
    ax.set_title(f"Person fit: {label} of {v.size} persons, {np.mean(v < -1.645):.1%} below -1.645")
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
        second axis at the right (``ax.right``), up to four times its
        smallest value.
    """
    ax = _axes(ax)
    ax.plot(result.theta, result.information, color="C0", label="information")
    ax.set_xlabel(_THETA_LABEL)
    ax.set_ylabel("Test information", color="C0")
    right = ax.twinx()
    se = np.where(np.isfinite(result.se), result.se, np.nan)
    right.plot(result.theta, se, color="C3", linestyle="--", label="standard error")
    right.set_ylabel("Standard error", color="C3")
    right.set_ylim(0, max(_se_top(se), 1e-3))
    ax.set_title(f"Marginal reliability {result.marginal:.3f}")
    ax.right = right
    return ax


# ------------------------------------------------------------ persons and items

def _category_matrix(model: Any, responses: Any, missing: Any) -> tuple[np.ndarray, tuple[str, ...]]:
    """The responses as category indices 0..K-1 of the model's items (-1 = missing), checked like scoring."""
    from ._intake import as_responses
    from ._model import _has_names

    resp = as_responses(responses, missing=missing, model=model.kind if model.bank is None else None,
                        n_items=model.n_items, item_names=None if _has_names(responses) else model.item_names,
                        check=False)
    if resp.item_names != tuple(model.item_names):
        raise ResponseError("the columns of the responses are not the model's items; select and order the "
                            "columns as in the model")
    X = model._categories(resp.matrix) if model.bank is not None else resp.matrix
    return np.where(X >= 0, X, -1).astype(np.int64), resp.item_names


def plot_tcc(
    model: Any,
    responses: Any = None,
    *,
    theta: ArrayLike | None = None,
    method: str = "wle",
    bins: int = 10,
    missing: Any = None,
    ax: Any = None,
) -> Any:
    """Draw the test characteristic curve: the expected total score against ability.

    The expected total score is the sum of the items' expected scores, each
    item scored by its category index 0..K-1 (0/1 for dichotomous items), for
    items of every family.

    Parameters
    ----------
    model : IRTModel
        The fitted model.
    responses : array-like, optional
        Response data (persons by the model's items).  When given, the
        observed mean total score is drawn as points: the persons who answered
        every item are sorted by their estimated ability and cut into ``bins``
        groups of (nearly) equal size; each point is a group's mean estimate
        and mean total score.
    theta : array-like, optional
        Abilities at which the curve is drawn (default -4 to 4).
    method : str, default "wle"
        Ability estimate for the observed points (any method of
        :meth:`IRTModel.score`).  WLE is nearly unbiased, so under the model
        the points lie on the curve; EAP estimates are pulled toward 0 and
        their points lie off it at the ends.  Persons without a finite
        estimate are left out.
    bins : int, default 10
        Number of groups for the observed points, 1 to 10,000.
    missing : number or sequence, optional
        Missing-response codes in ``responses``.
    ax : matplotlib.axes.Axes, optional
        Axes to draw into; a new figure is made when omitted.

    Returns
    -------
    matplotlib.axes.Axes
        The curve is the first line; the observed points, when drawn, the
        second.  The y axis runs from 0 to the highest possible total score.
    """
    grid = _theta_grid(theta)
    bank = model._own_bank()  # on the model's own ability scale, as its scores are
    n_bins = _bins_argument(bins)
    expected = bank.expected_scores(grid).sum(axis=1)
    top = float(sum(k - 1 for k in bank.n_categories))
    points = None
    if responses is not None:
        X, _ = _category_matrix(model, responses, missing)
        theta_hat = np.asarray(model.score(responses, method, missing=missing).theta, dtype=np.float64)
        keep = (X >= 0).all(axis=1) & np.isfinite(theta_hat)
        if keep.sum() < n_bins:
            raise ResponseError(f"{int(keep.sum())} person(s) answered every item with a finite {method} "
                                f"estimate, fewer than bins={n_bins}; give fewer bins or more complete data")
        order = np.argsort(theta_hat[keep], kind="stable")
        t, s = theta_hat[keep][order], X[keep].sum(axis=1)[order].astype(np.float64)
        parts = np.array_split(np.arange(t.size), n_bins)
        points = (np.array([t[p].mean() for p in parts]), np.array([s[p].mean() for p in parts]),
                  int(keep.sum()), int((~keep).sum()))
    ax = _axes(ax)
    ax.plot(grid, expected, color="C0", linewidth=2.0, label="expected total score")
    if points is not None:
        x_obs, y_obs, used, left = points
        note = f", {left} left out (missing answer or no finite estimate)" if left else ""
        ax.plot(x_obs, y_obs, "o", color="C3", markersize=5,
                label=f"observed mean, {used} persons in {n_bins} groups by {method.upper()} θ̂{note}")
        ax.legend(loc="upper left", fontsize="small", frameon=False)
    ax.set_xlim(grid[0], grid[-1])
    ax.set_ylim(0.0, top)
    ax.set_xlabel(_THETA_LABEL)
    ax.set_ylabel("Expected total score" if bank.is_dichotomous else "Expected total score (categories from 0)")
    ax.set_title(f"Test characteristic curve, {bank.n_items} items")
    ax.grid(True, alpha=0.3)
    return ax


def _item_locations(model: Any) -> tuple[list[np.ndarray], int, int]:
    """Per item its finite b parameters (b, or b1..bK-1) in the IRT form.

    Also counts the items without b parameters (nominal) and the b values
    that are not finite (a slope of 0 puts b at infinity); neither is drawn.
    """
    from ._itemtable import irt_rows

    out = []
    absent = unplaced = 0
    for names, values in irt_rows(model._own_bank()):  # locations on the scale of the persons' scores
        keep = [k for k, n in enumerate(names) if _is_location(n)]
        b = np.asarray(values, dtype=np.float64)[keep]
        out.append(b[np.isfinite(b)])
        absent += not keep
        unplaced += int((~np.isfinite(b)).sum())
    return out, absent, unplaced


def plot_wright_map(
    model: Any,
    responses: Any = None,
    *,
    abilities: ArrayLike | None = None,
    method: str = "eap",
    missing: Any = None,
    bins: int = 25,
    sort: bool = True,
    ax: Any = None,
) -> Any:
    """Draw a Wright map: the persons' abilities and the items' locations on one vertical scale.

    Parameters
    ----------
    model : IRTModel
        The fitted model.
    responses : array-like, optional
        Response data, scored with ``model.score(responses, method)``.
    abilities : array-like, optional
        The persons' abilities, instead of ``responses``.
    method : str, default "eap"
        Scoring method for ``responses``.  Persons without a finite estimate
        (ML for all-correct patterns, say) are left out and counted in the
        title.
    missing : number or sequence, optional
        Missing-response codes in ``responses``.
    bins : int, default 25
        Histogram bins of the abilities, 1 to 10,000.
    sort : bool, default True
        Order the items by their mean location (else in the model's order).
    ax : matplotlib.axes.Axes, optional
        Axes to draw into; a new figure is made when omitted.

    Returns
    -------
    matplotlib.axes.Axes
        On the left (negative x) a horizontal histogram of the abilities, its
        bars drawn leftwards with width equal to the count scaled to the
        panel (``ax.person_counts`` holds the counts and ``ax.person_edges``
        the bin edges); on the right one column per item (its name on the x
        axis) with a dot at its difficulty b, or a diamond at each threshold
        b1, b2, ... of a polytomous item.  Items of families without b
        parameters (nominal) are left out and counted in the title, as are
        locations that are not finite.
    """
    if (responses is None) == (abilities is None):
        raise ParameterError("give the persons' responses or their abilities= (one of the two)")
    sort = check_flag(sort, "sort")
    n_bins = _bins_argument(bins)
    if abilities is not None:
        theta = as_numbers(abilities, "abilities").reshape(-1)
        source = "given abilities"
    else:
        theta = np.asarray(model.score(responses, method, missing=missing).theta, dtype=np.float64)
        source = f"{str(method).upper()} estimates"
    finite = theta[np.isfinite(theta)]
    if finite.size == 0:
        raise ParameterError("no person has a finite ability to draw")
    locations, absent, unplaced = _item_locations(model)
    items = [j for j, loc in enumerate(locations) if loc.size]
    if sort:
        items.sort(key=lambda j: float(np.mean(locations[j])))
    counts, edges = np.histogram(finite, bins=n_bins)
    J = len(items)
    width = max(0.6 * J, 4.0)  # the persons' panel, in item columns
    scale = width / max(int(counts.max()), 1)
    ax = _axes(ax, figsize=(max(6.4, 0.28 * J + 4.0), 5.2))
    ax.barh(0.5 * (edges[:-1] + edges[1:]), -counts * scale, height=np.diff(edges), left=0.0, color="C0",
            alpha=0.7, linewidth=0, label=f"persons ({source})")
    ax.axvline(0.0, color="0.3", linewidth=0.8)
    ax.person_counts = counts
    ax.person_edges = edges
    polytomous = False
    for x, j in enumerate(items, start=1):
        loc = locations[j]
        if loc.size == 1:
            ax.plot([x], loc, "o", color="C3", markersize=6, label="_b")
        else:
            polytomous = True
            ax.plot([x, x], [loc.min(), loc.max()], color="C1", linewidth=1.0, label="_span")
            ax.plot(np.full(loc.size, x), loc, "D", color="C1", markersize=5, label="_thresholds")
    if any(locations[j].size == 1 for j in items):
        ax.plot([], [], "o", color="C3", label="item difficulty b")
    if polytomous:
        ax.plot([], [], "D", color="C1", label="item thresholds b1, b2, ...")
    ticks = [x for x in np.linspace(0, int(counts.max()), 3)]
    ax.set_xticks([-t * scale for t in ticks] + list(range(1, J + 1)))
    labels = [f"{t:.0f}" for t in ticks] + [_name(model, j) for j in items]
    ax.set_xticklabels(labels)
    for k, label in enumerate(ax.get_xticklabels()):
        if k >= len(ticks):
            label.set_rotation(90)
            label.set_fontsize("small" if J <= 40 else "xx-small")
    ax.set_xlim(-width * 1.05, J + 0.8)
    everything = np.concatenate([finite] + [locations[j] for j in items])
    low, high = float(everything.min()), float(everything.max())
    pad = 0.05 * max(high - low, 1.0)
    ax.set_ylim(low - pad, high + pad)
    ax.set_ylabel("Ability θ and item location")
    ax.set_xlabel("Persons (count)        |        Items")
    left = int(theta.size - finite.size)
    notes = [f"{finite.size} persons" + (f" ({left} without a finite estimate left out)" if left else ""),
             f"{J} items" + (f" ({absent} without b parameters left out)" if absent else "")
             + (f", {unplaced} infinite location(s) not drawn" if unplaced else "")]
    ax.set_title("Wright map: " + ", ".join(notes), fontsize="medium")
    ax.grid(True, axis="y", alpha=0.3)
    # items sorted by location rise to the right, leaving the lower right corner free
    ax.legend(loc="lower right" if sort else "best", fontsize="small", frameon=False)
    return ax


# ----------------------------------------------------------------- DIF curves

_MATCHING = ("total", "rest")


def _matching_score(X: np.ndarray, cols: np.ndarray, top: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Score over ``cols`` per person; with skipped items scaled to the full set, round(sum x full / reached)."""
    sub = X[:, cols]
    answered = sub >= 0
    total = np.where(answered, sub, 0).sum(axis=1, dtype=np.int64)
    reached = (answered * top[cols]).sum(axis=1, dtype=np.int64)
    full = int(top[cols].sum())
    scaled = total.copy()
    part = ~answered.all(axis=1) & (reached > 0)
    # round(total x full / reached), halves up, exactly: the rule of the DIF statistics
    scaled[part] = _scaled(total[part], reached[part], full)
    return scaled, reached > 0


def _model_conditional(bank: Any, item: int, cols: np.ndarray, total: bool) -> np.ndarray:
    """E(score on ``item`` | matching score s) for s = 0..max under the model's N(0, 1) ability distribution."""
    from ._quadrature import normal_grid

    nodes, weights = normal_grid()
    P = np.transpose(bank.category_probabilities(nodes), (1, 0, 2))  # items x nodes x K
    rest = cols[cols != item]
    # P(rest score = s | node) by the Lord-Wingersky kernel (which returns logs): nodes x (rest max + 1)
    rest_max = int(sum(bank.n_categories[j] - 1 for j in rest))
    R = np.exp(kernel_call(korvane.lord_wingersky_polytomous, np.ascontiguousarray(np.nan_to_num(P[rest], nan=0.0)),
                           rest_max)).T
    K = bank.n_categories[item]
    Pj = P[item][:, :K]
    if not total:
        expected_j = Pj @ np.arange(K, dtype=np.float64)
        num = weights @ (R * expected_j[:, None])
        den = weights @ R
    else:
        size = R.shape[1] + K - 1
        num = np.zeros(size)
        den = np.zeros(size)
        for k in range(K):
            joint = weights @ (R * Pj[:, k:k + 1])
            num[k:k + R.shape[1]] += k * joint
            den[k:k + R.shape[1]] += joint
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.where(den > 0, num / np.where(den > 0, den, 1.0), np.nan)


def plot_dif(
    model: Any,
    responses: Any,
    groups: ArrayLike,
    item: Any,
    *,
    reference: Any = None,
    focal: Any = None,
    matching: str = "total",
    anchor: Sequence[Any] | None = None,
    missing: Any = None,
    min_count: int = 5,
    ax: Any = None,
) -> Any:
    """Draw one item's mean score by matching score in each group, beside the model's expected score.

    Persons of equal matching score have (nearly) equal ability, so without
    DIF the two groups' mean item scores agree at every matching score
    whatever the groups' mean abilities; a gap between the groups at equal
    score is the DIF that :func:`korvane_irt.dif` tests.

    Parameters
    ----------
    model : IRTModel
        The fitted model (for the expected-score curve and the categories).
    responses : array-like
        Response data (persons by the model's items).
    groups : array-like
        One group label per person, as for :func:`korvane_irt.dif` (persons
        labelled None or NaN are left out).
    item : str or int
        The studied item, by name or index.
    reference, focal : object, optional
        The two group labels, chosen as in :func:`korvane_irt.dif`.
    matching : {"total", "rest"}, default "total"
        Match on the total score including the studied item (Holland and
        Thayer) or on the rest score without it.
    anchor : sequence of item names or indices, optional
        The items of the matching score (default every item); the studied
        item joins them under ``matching="total"``.
    missing : number or sequence, optional
        Missing-response codes.  Persons who skipped matching items are matched
        on the score of the answered ones scaled to the full set,
        round(sum x full maximum / answered maximum) with halves rounded up,
        as in :func:`korvane_irt.dif` (here each item's maximum is that of
        its categories in the model); persons who skipped the studied item
        are left out.
    min_count : int, default 5
        A group's mean is drawn at a matching score only when at least this
        many of its persons have that score (the counts are drawn whatever).
    ax : matplotlib.axes.Axes, optional
        Axes to draw into; a new figure is made when omitted.

    Returns
    -------
    matplotlib.axes.Axes
        Lines: the model's expected item score given the matching score under
        its N(0, 1) ability distribution (dashed), then the reference and the
        focal group's mean item scores (points joined by lines).  Item scores
        are category indices 0..K-1.  The persons per matching score and group
        are bars on ``ax.count_axes`` (the lower quarter of the picture).

    Raises
    ------
    ParameterError
        For an unknown item, ``matching`` or group label, or a matching score
        above 2,000 points (a point and a bar per score; match on fewer items
        with ``anchor``).
    """
    from .dif import _anchor_indices, _group_codes

    kind = str(matching).lower()
    if kind not in _MATCHING:
        raise ParameterError(f"matching must be 'total' or 'rest', not {matching!r}")
    floor = _count_argument(min_count, "min_count")
    if isinstance(item, (list, tuple)):
        raise ParameterError("plot_dif draws one item; call it once per item")
    (j,) = _item_selection(model, [item])
    X, names = _category_matrix(model, responses, missing)
    codes, reference, focal = _group_codes(groups, X.shape[0], reference, focal)
    bank = model._as_bank()
    top = np.asarray(bank.n_categories, dtype=np.int64) - 1
    anchors = _anchor_indices(anchor, names)
    cols = np.arange(len(names)) if anchors is None else anchors.astype(np.int64)
    cols = np.union1d(cols, [j]) if kind == "total" else cols[cols != j]
    if cols.size == 0:
        raise ParameterError("the matching score has no item; give anchor items other than the studied one")
    if int(top[cols].sum()) > _MAX_MATCHING_SCORE:
        raise ParameterError(f"the matching score runs to {int(top[cols].sum()):,} points; a DIF picture draws "
                             f"at most {_MAX_MATCHING_SCORE:,} (a point and a bar per score): match on fewer items "
                             "with anchor=")
    score, usable = _matching_score(X, cols, top)
    usable &= X[:, j] >= 0
    n_scores = int(top[cols].sum()) + 1
    curve = _model_conditional(bank, j, cols, kind == "total")
    ax = _axes(ax)
    s = np.arange(n_scores)
    ax.plot(s, curve, color="0.35", linestyle="--", linewidth=1.6, label="model: expected score")
    count_ax = ax.twinx()
    half = 0.4
    drawn = 0
    for g, (label, colour) in enumerate(((reference, "C0"), (focal, "C1"))):
        rows = usable & (codes == g)
        n = np.bincount(score[rows], minlength=n_scores)
        sums = np.bincount(score[rows], weights=X[rows, j].astype(np.float64), minlength=n_scores)
        shown = n >= max(floor, 1)
        mean = np.full(n_scores, np.nan)
        mean[shown] = sums[shown] / n[shown]
        drawn += int(rows.sum())
        role = "reference" if g == 0 else "focal"
        named = f"{label} ({role}, " if str(label) != role else f"{role} ("
        ax.plot(s, mean, "o-", color=colour, markersize=4, linewidth=1.2,
                label=f"{named}{int(rows.sum())} persons)")
        count_ax.bar(s + (g - 0.5) * half, n, width=half, color=colour, alpha=0.35, linewidth=0,
                     label=f"_{label} counts")
    if drawn == 0:
        raise ResponseError(f"no person of either group answered item {names[j]}")
    K = bank.n_categories[j]
    from matplotlib.ticker import MaxNLocator

    ax.set_xlim(-0.7, n_scores - 0.3)
    ax.xaxis.set_major_locator(MaxNLocator(integer=True))
    ax.set_ylim(-0.05 * (K - 1), (K - 1) * 1.25)  # headroom for the legend
    count_ax.set_ylim(0.0, max(float(count_ax.dataLim.y1), 1.0) * 4.0)  # the counts fill the lower quarter
    count_ax.set_ylabel("Persons per score")
    ax.count_axes = count_ax
    what = {"total": "Total score (with the studied item)", "rest": "Rest score (without the studied item)"}[kind]
    ax.set_xlabel(what if anchors is None else what.replace("score", "anchor score", 1))
    ax.set_ylabel("Proportion correct" if K == 2 else "Mean item score (categories from 0)")
    ax.set_title(f"DIF of {names[j]}: {reference} vs {focal} at equal matching score")
    ax.grid(True, alpha=0.3)
    ax.legend(loc="upper left", fontsize="small", frameon=False)
    return ax
