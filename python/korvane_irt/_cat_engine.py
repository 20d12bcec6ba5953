"""The rules of an adaptive test and the native engine that runs them.

One set of rules serves the operational step (:func:`korvane_irt.next_item`,
:class:`korvane_irt.CATSession`) and the simulation
(:func:`korvane_irt.simulate_cat`): both hand the same closed-form bank, the
same ability grid and the same rules to the kernel ``cat_run`` of
``korvane_irt._kernels``, which estimates, checks the stopping rules, selects
and (in simulation) draws the responses one examinee per task.  The
operational step is the simulation of one examinee whose answers are given,
so a session with a run's seed and answers picks the run's items exactly.

The ability grid
    ``n_quad`` (default ``GRID_POINTS``) equally spaced nodes on
    [-``GRID_LIMIT``, ``GRID_LIMIT``] with the N(0, 1) prior.  The EAP estimate, the posterior and likelihood
    weights of the weighted criteria and the updated posteriors of MEI and
    MEPV are sums over these nodes.  MAP, ML and WLE estimates are refined
    off the grid by a bracketed Newton search of the derivative, within the
    grid's ends.
"""

from __future__ import annotations

import difflib
import math
import weakref
from dataclasses import dataclass, field
from statistics import NormalDist
from typing import Any, Mapping, Sequence

import numpy as np

from ._bank import ItemBank
from ._checks import _short_repr
from .errors import ParameterError

__all__ = ["CatForms", "CatRules", "RawRuns", "cat_forms", "parse_rules", "run_engine", "examinee_seed_base",
           "STOP_RULES", "ESTIMATORS", "SELECTIONS", "EXPOSURES"]

GRID_POINTS = 81
GRID_LIMIT = 5.0
_U64 = 2**64

ESTIMATORS = ("eap", "map", "ml", "wle")
SELECTIONS = ("mfi", "urry", "kl", "klp", "mlwi", "mpwi", "mei", "mepv", "random", "a-stratified", "progressive")
EXPOSURES = ("randomesque", "sympson-hetter", "eligibility", "restricted")
CONTENT_METHODS = ("kz", "mpi")
CLASSIFICATIONS = ("ci", "sprt")
# Criteria where the smallest value is best (a distance, a variance).
SMALLER_IS_BETTER = ("urry", "mepv", "a-stratified")
# The kernel's stop codes.
STOP_RULES = (None, "bank", "max_items", "se_target", "theta_change", "classification")

DEFAULTS: dict[str, Any] = {
    "estimator": "eap",
    "selection": "mfi",
    "randomesque": 1,
    "seed": None,
    "se_target": None,
    "min_items": 0,
    "max_items": None,
    "theta_change": None,
    "cut_scores": None,
    "classification": "ci",
    "ci_level": 0.95,
    "sprt_delta": 0.2,
    "sprt_alpha": 0.05,
    "sprt_beta": 0.05,
    "ml_step": 1.0,
    "start_theta": 0.0,
    "start_items": None,
    "start_randomesque": None,
    "kl_width": 3.0,
    "strata": 4,
    "exposure": None,
    "max_exposure": None,
    "exposure_parameters": None,
    "eligibility": None,
    "exposure_rates": None,
    "content": None,
    "enemies": None,
    "n_quad": GRID_POINTS,
}


# ------------------------------------------------------------------- bank

@dataclass(frozen=True, eq=False)
class CatForms:
    """A bank in the closed forms of the kernel, with what the rules need per item."""

    bank: ItemBank
    kinds: np.ndarray  # (J,) int32
    pstart: np.ndarray  # (J + 1,) int64
    params: np.ndarray  # (P,)
    offsets: np.ndarray  # (J + 1,) int64
    locations: np.ndarray  # (J,) Urry's ability of each item
    slopes: np.ndarray  # (J,) the discrimination that orders the a-strata
    table: np.ndarray  # (R, Q) log P of every category at the nodes of the default grid
    info_grid: np.ndarray  # (J, Q) Fisher information at the nodes of the default grid
    _grids: dict[int, tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]] = field(default_factory=dict)

    def grid_tables(self, n_quad: int) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
        """Nodes, normalised log prior, log P table and information table of a grid of ``n_quad`` nodes."""
        hit = self._grids.get(n_quad)
        if hit is None:
            nodes, log_prior = grid(n_quad)
            table, info = (self.table, self.info_grid) if n_quad == GRID_POINTS else _tables_at(
                self.kinds, self.pstart, self.params, self.offsets, nodes)
            hit = (nodes, log_prior, table, info)
            if len(self._grids) >= 8:
                self._grids.clear()
            self._grids[n_quad] = hit
        return hit

    @property
    def n_items(self) -> int:
        return self.bank.n_items

    def item_index(self, item: Any, what: str = "item") -> int:
        """Position of an item given by position or name (ParameterError otherwise)."""
        names = self.bank.item_names
        if isinstance(item, str):
            if item in names:
                return names.index(item)
            near = difflib.get_close_matches(item, list(names), n=1)
            hint = f"; did you mean {near[0]!r}" if near else ""
            raise ParameterError(f"unknown {what} {shown(item)}: the model has no item of that name{hint}")
        if isinstance(item, bool) or not isinstance(item, (int, np.integer)):
            raise ParameterError(f"{what}s are given by position (int) or name (str), got {shown(item)}")
        if not 0 <= int(item) < self.n_items:
            raise ParameterError(f"unknown {what} {shown(item)}: the model's items are 0..{self.n_items - 1}")
        return int(item)


_FORMS: dict[int, tuple["weakref.ref[Any]", CatForms]] = {}


def cat_forms(model: Any) -> CatForms:
    """The closed forms of a model's bank (cached per model while it lives)."""
    hit = _FORMS.get(id(model))
    if hit is not None and hit[0]() is model:
        return hit[1]
    if getattr(model, "kind", None) == "rasch":
        # The engine's grid, prior, search ranges and rules are on the N(0, 1)
        # ability scale; a bank in logits would be read on the wrong scale.
        raise ParameterError(
            "adaptive tests run on the N(0, 1) ability scale, and this model is in the Rasch form (abilities in "
            f"logits with SD {float(getattr(model, 'ability_sd', float('nan'))):.4g}); fit the data with "
            "scale='normal' for the same model on the N(0, 1) scale (abilities there are logits / SD)")
    forms = _build_forms(model._as_bank())
    if len(_FORMS) >= 16:
        for key in [k for k, (ref, _) in _FORMS.items() if ref() is None] or list(_FORMS)[:1]:
            del _FORMS[key]
    try:
        _FORMS[id(model)] = (weakref.ref(model), forms)
    except TypeError:
        pass
    return forms


def _build_forms(bank: ItemBank) -> CatForms:
    J = bank.n_items
    kinds = np.empty(J, dtype=np.int32)
    slopes = np.empty(J)
    rows: list[np.ndarray] = [np.empty(0)] * J
    for g in bank.groups:
        try:
            kind, coef = g.family.closed_form(bank.group_params(g), g.n_cat)
        except NotImplementedError as exc:
            raise ParameterError(f"{exc}; adaptive tests need items of the 1PL, 2PL, 3PL, graded, GPCM, PCM, "
                                 "RSM or nominal families") from None
        for pos, j in enumerate(g.items):
            rows[j] = np.asarray(coef[pos], dtype=np.float64)
            kinds[j] = kind
            K = g.n_cat
            if kind == 2:
                alpha = coef[pos, :K]
                slopes[j] = abs(alpha[-1] - alpha[0]) / (K - 1)
            else:
                slopes[j] = abs(coef[pos, 0])
    pstart = np.zeros(J + 1, dtype=np.int64)
    pstart[1:] = np.cumsum([r.size for r in rows])
    params = np.concatenate(rows) if J else np.empty(0)
    if not np.isfinite(params).all():
        bad = next(j for j in range(J) if not np.isfinite(rows[j]).all())
        raise ParameterError(f"item {bank.item_names[bad]} has non-finite parameters; refit or check the model")
    offsets = np.asarray(bank.offsets, dtype=np.int64)
    table, info = _tables_at(kinds, pstart, params, offsets, grid()[0])
    return CatForms(bank=bank, kinds=kinds, pstart=pstart, params=params, offsets=offsets,
                    locations=_locations(bank), slopes=slopes, table=table, info_grid=info)


def _tables_at(kinds: np.ndarray, pstart: np.ndarray, params: np.ndarray, offsets: np.ndarray,
               nodes: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    from . import _kernels
    from .errors import kernel_call

    table, info = kernel_call(_kernels.cat_item_tables, kinds, pstart, params, offsets, nodes)
    if np.isnan(table).any() or (table > 0).any() or not np.isfinite(info).all():
        raise ParameterError("the bank's items give no valid probabilities on the ability grid; check the model")
    return table, info


def _locations(bank: ItemBank) -> np.ndarray:
    """Urry's rule: the b of a dichotomous item; for any other item the ability
    at which its expected score is half its maximum score (K - 1) / 2, found by
    bisection on [-10, 10] (an item whose expected score stays on one side of
    the middle there gets the nearer end).  Both are abilities, so the items of
    a mixed bank compare on one scale."""
    from ._itemtable import irt_rows

    loc = np.empty(bank.n_items)
    todo: list[int] = []
    for j, (names, values) in enumerate(irt_rows(bank)):
        if bank.n_categories[j] == 2 and "b" in names:
            loc[j] = float(values[names.index("b")])
        else:
            todo.append(j)
    if todo:
        sub = bank.subset(np.asarray(todo))
        half = (np.asarray(sub.n_categories, dtype=np.float64) - 1.0) / 2.0
        lo = np.full(len(todo), -10.0)
        hi = np.full(len(todo), 10.0)
        e_lo = np.diagonal(sub.expected_scores(lo)) - half
        e_hi = np.diagonal(sub.expected_scores(hi)) - half
        increasing = e_hi >= e_lo
        for _ in range(60):
            mid = 0.5 * (lo + hi)
            above = (np.diagonal(sub.expected_scores(mid)) - half) > 0
            go_left = above == increasing
            hi = np.where(go_left, mid, hi)
            lo = np.where(go_left, lo, mid)
        loc[todo] = 0.5 * (lo + hi)
    return loc


def grid(n_quad: int = GRID_POINTS) -> tuple[np.ndarray, np.ndarray]:
    """The nodes and the normalised log N(0, 1) prior of the ability grid."""
    nodes = np.linspace(-GRID_LIMIT, GRID_LIMIT, n_quad)
    log_prior = -0.5 * nodes * nodes
    log_prior -= np.log(np.exp(log_prior).sum())
    return nodes, log_prior


# ------------------------------------------------------------------ rules

@dataclass(frozen=True)
class Content:
    """Content areas: the area of every item (index into labels) and the target shares."""

    labels: tuple[Any, ...]
    item_area: tuple[int, ...]
    targets: tuple[float, ...]
    method: str

    def as_dict(self, names: Sequence[str]) -> dict[str, Any]:
        return {"areas": [_plain(self.labels[a]) for a in self.item_area],
                "targets": [[_plain(lab), t] for lab, t in zip(self.labels, self.targets)],
                "method": self.method}


def shown(value: Any) -> str:
    """A value for a message: short, and never failing on a huge integer."""
    return _short_repr(value)


def count_arg(value: Any, name: str, low: int, high: int, why: str) -> int:
    """A count from ``low`` to ``high`` (check_count), refused with a short message whatever the value."""
    from ._checks import check_count

    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise ParameterError(f"{name} must be an integer from {low:,} to {high:,}, not {shown(value)}")
    if int(value).bit_length() > 64:
        raise ParameterError(f"{name}={shown(value)} is outside {low:,}..{high:,}; {why}")
    return check_count(value, name, low, high, why)


def _plain(x: Any) -> Any:
    return x.item() if isinstance(x, np.generic) else x


def _label(x: Any, where: str) -> str | int | float:
    """A content area label: a string or a number (what a saved session can hold), else ParameterError."""
    x = _plain(x)
    if isinstance(x, str) or (isinstance(x, (int, float)) and not isinstance(x, bool) and abs(x) < 2**63
                              and math.isfinite(x)):
        return x
    raise ParameterError(f"{where} holds the area label {shown(x)}; an area is named by a string or a finite number, "
                         "such as 'algebra' or 1")


@dataclass(frozen=True)
class CatRules:
    estimator: str
    selection: str
    randomesque: int
    seed: int | None
    se_target: float | None
    min_items: int
    max_items: int | None
    theta_change: float | None
    cut_scores: tuple[float, ...] | None
    classification: str
    ci_level: float
    sprt_delta: float
    sprt_alpha: float
    sprt_beta: float
    ml_step: float
    start_theta: float
    start_items: tuple[int, ...]
    start_randomesque: int | None
    kl_width: float
    strata: int
    exposure: str | None
    max_exposure: float | None
    exposure_parameters: tuple[float, ...] | None
    eligibility: tuple[float, ...] | None
    exposure_rates: tuple[float, ...] | None
    content: Content | None
    enemies: tuple[tuple[int, ...], ...]
    n_quad: int

    def as_dict(self, names: Sequence[str]) -> dict[str, Any]:
        """The rules as plain JSON-ready values (items by position)."""
        out: dict[str, Any] = {}
        for name in DEFAULTS:
            value = getattr(self, name)
            if isinstance(value, tuple):
                value = [list(v) if isinstance(v, tuple) else v for v in value]
            if name == "content" and value is not None:
                value = value.as_dict(names)
            if name in ("start_items", "enemies") and not value:
                value = None
            out[name] = value
        return out


def _integer(value: Any, name: str, lowest: int, highest: int = 2**31 - 1) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise ParameterError(f"{name} must be an integer, got {shown(value)}")
    if not lowest <= int(value) <= highest:
        raise ParameterError(f"{name} must be an integer from {lowest} to {highest}, got {shown(value)}")
    return int(value)


def _number(value: Any, name: str) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise ParameterError(f"{name} must be a number, got {shown(value)}")
    try:
        out = float(value)
    except OverflowError:
        raise ParameterError(f"{name} must be finite, got an integer of {int(int(value).bit_length() * 0.30103) + 1} "
                             "digits") from None
    if not math.isfinite(out):
        raise ParameterError(f"{name} must be finite, got {shown(value)}")
    return out


def _probability(value: Any, name: str, open_low: bool = True) -> float:
    out = _number(value, name)
    if not (0 < out < 1 if open_low else 0 <= out <= 1):
        raise ParameterError(f"{name} must lie strictly between 0 and 1, got {shown(value)}")
    return out


def _choice(value: Any, name: str, allowed: Sequence[str]) -> str:
    text = value.lower() if isinstance(value, str) else None
    if text is not None:
        text = {"sh": "sympson-hetter", "sympson_hetter": "sympson-hetter", "astrat": "a-stratified",
                "a_stratified": "a-stratified", "kingsbury-zara": "kz", "maximum-priority-index": "mpi"}.get(text, text)
    if text is None or text not in allowed:
        raise ParameterError(f"unknown {name} {shown(value)}; use one of {', '.join(allowed)}")
    return text


def _item_list(forms: CatForms, values: Any, name: str) -> list[int]:
    if isinstance(values, (str, bytes)) or not hasattr(values, "__iter__"):
        raise ParameterError(f"{name} must be a sequence of items (positions or names), got {shown(values)}")
    return [forms.item_index(v, f"item in {name}") for v in values]


def _per_item(forms: CatForms, values: Any, name: str, lowest: float, highest: float) -> tuple[float, ...]:
    try:
        arr = np.asarray(values, dtype=np.float64).reshape(-1)
    except (TypeError, ValueError, OverflowError):
        raise ParameterError(f"{name} must be {forms.n_items} numbers, one per item") from None
    if arr.size != forms.n_items:
        raise ParameterError(f"{name} has {arr.size} values; give one per item of the bank ({forms.n_items})")
    if not (np.isfinite(arr).all() and (arr >= lowest).all() and (arr <= highest).all()):
        raise ParameterError(f"{name} must lie in [{lowest:g}, {highest:g}] for every item")
    return tuple(float(v) for v in arr)


def _content(forms: CatForms, content: Any) -> Content | None:
    if content is None:
        return None
    if not isinstance(content, Mapping):
        raise ParameterError("content must be a dict with 'areas' (the area of every item) and 'targets' "
                             "({area: share}); 'method' is 'kz' (default) or 'mpi'")
    unknown = sorted(set(content) - {"areas", "targets", "method"})
    if unknown:
        raise ParameterError(f"content has unknown keys {unknown}; it takes 'areas', 'targets' and 'method'")
    if "areas" not in content or "targets" not in content:
        raise ParameterError("content needs 'areas' (the area of every item) and 'targets' ({area: share})")
    areas = content["areas"]
    names = forms.bank.item_names
    if isinstance(areas, Mapping):
        missing = [n for n in names if n not in areas and names.index(n) not in areas]
        if missing:
            raise ParameterError(f"content['areas'] gives no area for item {shown(missing[0])}; every item needs one")
        areas = [areas[n] if n in areas else areas[i] for i, n in enumerate(names)]
    elif isinstance(areas, (str, bytes)) or not hasattr(areas, "__iter__"):
        raise ParameterError("content['areas'] must give the area of every item (a sequence or a dict by item)")
    areas = [_label(a, "content['areas']") for a in areas]
    if len(areas) != forms.n_items:
        raise ParameterError(f"content['areas'] has {len(areas)} entries; give one per item ({forms.n_items})")
    targets = content["targets"]
    if isinstance(targets, Mapping):
        pairs = [(_label(k, "content['targets']"), v) for k, v in targets.items()]
    elif hasattr(targets, "__iter__") and not isinstance(targets, (str, bytes)):
        try:
            raw_pairs = [(k, v) for k, v in targets]
        except (TypeError, ValueError, OverflowError):
            raise ParameterError("content['targets'] must be {area: share} or pairs (area, share)") from None
        pairs = [(_label(k, "content['targets']"), v) for k, v in raw_pairs]
    else:
        raise ParameterError("content['targets'] must be {area: share}")
    if not pairs:
        raise ParameterError("content['targets'] is empty; give the share of every area")
    labels = tuple(k for k, _ in pairs)
    if len(set(labels)) != len(labels):
        raise ParameterError("content['targets'] names an area twice")
    shares = [_number(v, f"the target of area {shown(k)}") for k, v in pairs]
    if min(shares) < 0 or sum(shares) <= 0:
        raise ParameterError("content targets must be non-negative shares with a positive sum")
    total = sum(shares)
    shares = [s / total for s in shares]
    index = {lab: i for i, lab in enumerate(labels)}
    stray = [a for a in areas if a not in index]
    if stray:
        raise ParameterError(f"item area {shown(stray[0])} has no target in content['targets']; give every area "
                             "a share")
    empty = [lab for lab in labels if lab not in set(areas)]
    if empty:
        raise ParameterError(f"content target area {shown(empty[0])} has no items in the bank")
    method = _choice(content.get("method", "kz"), "content method", CONTENT_METHODS)
    return Content(labels, tuple(index[a] for a in areas), tuple(shares), method)


def _enemies(forms: CatForms, enemies: Any) -> tuple[tuple[int, ...], ...]:
    if enemies is None:
        return ()
    if isinstance(enemies, (str, bytes)) or not hasattr(enemies, "__iter__"):
        raise ParameterError("enemies must be a list of groups of items that never share a test")
    out = []
    for group in enemies:
        items = _item_list(forms, group, "an enemy group")
        if len(set(items)) < 2:
            raise ParameterError(f"enemy group {shown(list(group))} needs at least two different items")
        out.append(tuple(sorted(set(items))))
    return tuple(out)


# Cut scores are abilities; beyond this they classify nothing the grid can tell apart.
MAX_CUT = 1000.0


def _cut_scores(cuts: Any) -> tuple[float, ...]:
    """Sorted distinct cut scores from a number or a 1-D sequence (ParameterError otherwise)."""
    if isinstance(cuts, (str, bytes, Mapping)):
        raise ParameterError(f"cut_scores must be a number or a 1-D sequence of numbers, got {shown(cuts)}")
    try:
        shape = np.shape(cuts)
    except (TypeError, ValueError):
        shape = (-1, -1)  # ragged nesting
    if len(shape) > 1:
        got = f"an array of shape {shape}" if min(shape) >= 0 else "nested sequences"
        raise ParameterError(f"cut_scores must be a number or a 1-D sequence of abilities, got {got}; list the cut "
                             "scores once, in one flat sequence")
    values = [cuts] if len(shape) == 0 else list(cuts)
    if not values:
        raise ParameterError("cut_scores is empty; give one or more abilities or None")
    out = sorted(_number(v, "every cut score") for v in values)
    if max(abs(out[0]), abs(out[-1])) > MAX_CUT:
        raise ParameterError(f"cut_scores must be abilities within ±{MAX_CUT:g}; got {out[0]:g} .. {out[-1]:g}")
    twice = [a for a, b in zip(out, out[1:]) if a == b]
    if twice:
        raise ParameterError(f"cut_scores gives {twice[0]:g} twice; give every cut score once")
    return tuple(out)


def parse_rules(forms: CatForms, rules: Mapping[str, Any], allowed: Sequence[str] | None = None) -> CatRules:
    """Checked rules (ParameterError naming the rule and its allowed values otherwise)."""
    names = tuple(DEFAULTS) if allowed is None else tuple(allowed)
    unknown = [k for k in rules if k not in names]
    if unknown:
        k = unknown[0]
        near = difflib.get_close_matches(k, list(names), n=1)
        hint = f"; did you mean {near[0]!r}" if near else ""
        raise ParameterError(f"unknown rule {shown(k)}{hint}? The rules are: {', '.join(names)}")
    r = {**DEFAULTS, **rules}
    estimator = _choice(r["estimator"], "estimator", ESTIMATORS)
    selection = _choice(r["selection"], "selection", SELECTIONS)
    randomesque = _integer(r["randomesque"], "randomesque", 1)
    seed = r["seed"]
    if seed is not None:
        seed = _integer(seed, "seed", 0, _U64 - 1)
    se_target = r["se_target"]
    if se_target is not None:
        # numpy.inf: every SE meets the rule, so tests stop at min_items (fixed length).
        is_inf = isinstance(se_target, (float, np.floating)) and float(se_target) == math.inf
        se_target = math.inf if is_inf else _number(se_target, "se_target")
        if se_target <= 0:
            raise ParameterError(f"se_target must be positive, got {se_target}")
    min_items = _integer(r["min_items"], "min_items", 0)
    max_items = r["max_items"]
    if max_items is not None:
        max_items = _integer(max_items, "max_items", 1)
        if max_items < min_items:
            raise ParameterError(f"max_items ({max_items}) is below min_items ({min_items})")
    theta_change = r["theta_change"]
    if theta_change is not None:
        theta_change = _number(theta_change, "theta_change")
        if theta_change <= 0:
            raise ParameterError(f"theta_change must be positive, got {theta_change}")
    cuts = r["cut_scores"]
    if cuts is not None:
        cuts = _cut_scores(cuts)
    classification = _choice(r["classification"], "classification", CLASSIFICATIONS)
    ci_level = _probability(r["ci_level"], "ci_level")
    if 0.5 + ci_level / 2.0 >= 1.0:
        raise ParameterError(f"ci_level {ci_level!r} is too close to 1 for a finite interval; use at most 0.999999")
    sprt_delta = _number(r["sprt_delta"], "sprt_delta")
    if sprt_delta <= 0:
        raise ParameterError(f"sprt_delta must be positive, got {sprt_delta}")
    sprt_alpha = _probability(r["sprt_alpha"], "sprt_alpha")
    sprt_beta = _probability(r["sprt_beta"], "sprt_beta")
    ml_step = _number(r["ml_step"], "ml_step")
    if ml_step <= 0:
        raise ParameterError(f"ml_step must be positive, got {ml_step}")
    start = _number(r["start_theta"], "start_theta")
    if abs(start) > GRID_LIMIT:
        raise ParameterError(f"start_theta must lie in [-{GRID_LIMIT:g}, {GRID_LIMIT:g}], got {start}")
    start_items = tuple(_item_list(forms, r["start_items"], "start_items")) if r["start_items"] is not None else ()
    if len(set(start_items)) != len(start_items):
        raise ParameterError("start_items names an item twice; give each start item once")
    start_randomesque = r["start_randomesque"]
    if start_randomesque is not None:
        start_randomesque = _integer(start_randomesque, "start_randomesque", 1)
    kl_width = _number(r["kl_width"], "kl_width")
    if kl_width <= 0:
        raise ParameterError(f"kl_width must be positive, got {kl_width}")
    strata = _integer(r["strata"], "strata", 1)
    if selection == "a-stratified" and strata > forms.n_items:
        raise ParameterError(f"strata={strata} is more strata than the bank has items ({forms.n_items}); "
                             "use at most one stratum per item")
    exposure = r["exposure"]
    if exposure is not None:
        exposure = _choice(exposure, "exposure", EXPOSURES)
    max_exposure = r["max_exposure"]
    if max_exposure is not None:
        max_exposure = _number(max_exposure, "max_exposure")
        if not 0 < max_exposure <= 1:
            raise ParameterError(f"max_exposure must lie in (0, 1], got {max_exposure}")
    k_in, elig_in, rates_in = r["exposure_parameters"], r["eligibility"], r["exposure_rates"]
    sh_k = _per_item(forms, k_in, "exposure_parameters", 0.0, 1.0) if k_in is not None else None
    elig = _per_item(forms, elig_in, "eligibility", 0.0, 1.0) if elig_in is not None else None
    rates = _per_item(forms, rates_in, "exposure_rates", 0.0, 1.0) if rates_in is not None else None
    content = _content(forms, r["content"])
    enemies = _enemies(forms, r["enemies"])
    from ._checks import MAX_QUADPTS

    n_quad = count_arg(r["n_quad"], "n_quad", 2, MAX_QUADPTS, "more nodes do not change the estimates")
    if selection == "random" and exposure in ("randomesque", "sympson-hetter"):
        raise ParameterError(f"random selection needs no exposure control; drop exposure={exposure!r}")
    if content is not None and content.method == "mpi" and selection in SMALLER_IS_BETTER + ("random",):
        raise ParameterError(f"the maximum priority index multiplies a criterion where larger is better; "
                             f"it cannot weight {selection!r} (use content method 'kz')")
    if exposure != "randomesque" and exposure is not None and randomesque != 1:
        raise ParameterError(f"randomesque={randomesque} needs exposure='randomesque' (or no exposure); "
                             f"{exposure!r} is one exposure method")
    if exposure not in (None, "randomesque") and start_randomesque not in (None, 1):
        raise ParameterError(f"start_randomesque={start_randomesque} draws the first item among the best, which "
                             f"exposure={exposure!r} does not take; drop one of them")
    if exposure == "randomesque" and randomesque == 1 and "randomesque" not in rules:
        randomesque = 5
    return CatRules(estimator, selection, randomesque, seed, se_target, min_items, max_items, theta_change, cuts,
                    classification, ci_level, sprt_delta, sprt_alpha, sprt_beta, ml_step, start, start_items,
                    start_randomesque, kl_width, strata, exposure, max_exposure, sh_k, elig, rates, content, enemies,
                    n_quad)


def rules_from_dict(forms: CatForms, values: Mapping[str, Any]) -> CatRules:
    """Rules back from :meth:`CatRules.as_dict`."""
    values = dict(values)
    content = values.get("content")
    if isinstance(content, Mapping) and isinstance(content.get("targets"), list):
        # JSON holds the (area, share) pairs as lists; anything else is left for the checks to refuse
        values["content"] = {**content, "targets": [tuple(p) if isinstance(p, list) else p
                                                    for p in content["targets"]]}
    return parse_rules(forms, values)


def session_exposure(forms: CatForms, rules: CatRules) -> tuple[np.ndarray, np.ndarray]:
    """Sympson-Hetter parameters and eligibility probabilities of one operational step.

    Sympson-Hetter needs ``exposure_parameters`` (from a calibration by
    :func:`simulate_cat`), the item-eligibility method the current
    ``eligibility`` probabilities, and the restricted method the
    ``exposure_rates`` observed so far with ``max_exposure``: items at or
    above it are not given while others are left.
    """
    J = forms.n_items
    k = np.ones(J)
    elig = np.ones(J)
    if rules.exposure == "sympson-hetter":
        if rules.exposure_parameters is None:
            raise ParameterError("exposure='sympson-hetter' needs exposure_parameters, one per item: calibrate "
                                 "them with simulate_cat(..., exposure='sympson-hetter', max_exposure=...) and "
                                 "pass result.exposure_parameters")
        k = np.asarray(rules.exposure_parameters, dtype=np.float64)
    elif rules.exposure == "eligibility":
        if rules.eligibility is None:
            raise ParameterError("exposure='eligibility' needs eligibility, the current probability that each "
                                 "item is eligible (kept up to date from the exposure so far)")
        elig = np.asarray(rules.eligibility, dtype=np.float64)
    elif rules.exposure == "restricted":
        if rules.exposure_rates is None or rules.max_exposure is None:
            raise ParameterError("exposure='restricted' needs exposure_rates (the share of examinees given each "
                                 "item so far) and max_exposure")
        elig = np.where(np.asarray(rules.exposure_rates) >= rules.max_exposure, 0.0, 1.0)
    return k, elig


# ----------------------------------------------------------------- kernel

@dataclass(frozen=True)
class RawRuns:
    """What the kernel returns for N examinees (see cat_engine.hpp)."""

    items: np.ndarray
    categories: np.ndarray
    theta: np.ndarray
    se: np.ndarray
    length: np.ndarray
    stop: np.ndarray
    band: np.ndarray
    considered: np.ndarray
    criteria: np.ndarray


def _options(forms: CatForms, rules: CatRules, max_items: int, simulate: bool) -> tuple[np.ndarray, np.ndarray]:
    content = 0 if rules.content is None else 1 + CONTENT_METHODS.index(rules.content.method)
    ints = np.array([
        ESTIMATORS.index(rules.estimator),
        SELECTIONS.index(rules.selection),
        rules.randomesque,
        rules.randomesque if rules.start_randomesque is None else rules.start_randomesque,
        rules.min_items,
        max_items,
        1 if rules.exposure == "sympson-hetter" else 0,
        content,
        rules.strata,
        CLASSIFICATIONS.index(rules.classification),
        1 if simulate else 0,
    ], dtype=np.int32)
    nan = math.nan
    floats = np.array([
        nan if rules.se_target is None else rules.se_target,
        nan if rules.theta_change is None else rules.theta_change,
        NormalDist().inv_cdf(0.5 + rules.ci_level / 2.0),
        rules.ml_step,
        rules.kl_width,
        rules.sprt_delta,
        math.log((1.0 - rules.sprt_beta) / rules.sprt_alpha),
        math.log(rules.sprt_beta / (1.0 - rules.sprt_alpha)),
    ])
    return ints, floats


def strata_of(forms: CatForms, n_strata: int) -> np.ndarray:
    """Stratum of every item: equal-size strata by ascending discrimination (ties by position)."""
    order = np.lexsort((np.arange(forms.n_items), forms.slopes))
    out = np.empty(forms.n_items, dtype=np.int32)
    out[order] = (np.arange(forms.n_items) * n_strata) // forms.n_items
    return out


def _enemy_csr(forms: CatForms, enemies: tuple[tuple[int, ...], ...]) -> tuple[np.ndarray, np.ndarray]:
    J = forms.n_items
    if not enemies:
        return np.zeros(J + 1, dtype=np.int64), np.empty(0, dtype=np.int32)
    sets: list[set[int]] = [set() for _ in range(J)]
    for group in enemies:
        for j in group:
            sets[j].update(x for x in group if x != j)
    off = np.zeros(J + 1, dtype=np.int64)
    off[1:] = np.cumsum([len(s) for s in sets])
    items = np.array([x for s in sets for x in sorted(s)], dtype=np.int32)
    return off, items


def run_engine(forms: CatForms, rules: CatRules, *, max_items: int, true_theta: np.ndarray,
               start_theta: np.ndarray, exposure_k: np.ndarray, eligibility: np.ndarray, seed: int, first: int,
               simulate: bool, forced_items: np.ndarray | None = None,
               forced_categories: np.ndarray | None = None) -> RawRuns:
    """Run the kernel for len(true_theta) examinees (the seeds seed + first + i)."""
    from . import _kernels
    from .errors import kernel_call

    nodes, log_prior, table, info_grid = forms.grid_tables(rules.n_quad)
    n = true_theta.size
    if forced_items is None:
        forced_items = np.zeros((n, 0), dtype=np.int32)
        forced_categories = np.zeros((n, 0), dtype=np.int32)
    n_forced = np.full(n, forced_items.shape[1], dtype=np.int32)
    ints, floats = _options(forms, rules, max_items, simulate)
    if rules.content is not None:
        area = np.asarray(rules.content.item_area, dtype=np.int32)
        targets = np.asarray(rules.content.targets, dtype=np.float64)
    else:
        area = np.full(forms.n_items, -1, dtype=np.int32)
        targets = np.empty(0)
    enemy_off, enemy_items = _enemy_csr(forms, rules.enemies)
    stratum = strata_of(forms, rules.strata) if rules.selection == "a-stratified" else np.zeros(forms.n_items,
                                                                                             dtype=np.int32)
    cuts = np.asarray(rules.cut_scores if rules.cut_scores is not None else (), dtype=np.float64)
    out = kernel_call(
        _kernels.cat_run, forms.kinds, forms.pstart, forms.params, forms.offsets, nodes, log_prior, table,
        info_grid,
        np.ascontiguousarray(true_theta, dtype=np.float64), np.ascontiguousarray(start_theta, dtype=np.float64),
        np.ascontiguousarray(forced_items, dtype=np.int32), np.ascontiguousarray(forced_categories, dtype=np.int32),
        n_forced, np.asarray(rules.start_items, dtype=np.int32), forms.locations, stratum, area, targets, enemy_off,
        enemy_items, np.ascontiguousarray(exposure_k, dtype=np.float64),
        np.ascontiguousarray(eligibility, dtype=np.float64), ints, floats, cuts, seed % _U64, first % _U64)
    return RawRuns(*out)


def examinee_seed_base(seed: int) -> int:
    """The seed of run 0 of a simulation with this seed (runs r get base + r)."""
    z = (seed + 0x9E3779B97F4A7C15) % _U64
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) % _U64
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) % _U64
    return z ^ (z >> 31)
