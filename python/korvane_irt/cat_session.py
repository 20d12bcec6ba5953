"""One step of an operational adaptive test, from everything answered so far.

:func:`next_item` takes the items administered so far and their responses
(original codes) and returns the next item, the current ability estimate and
its standard error, and whether a stopping rule is met.  It keeps no state:
the same model, rules, seed and answers always give the same result, so a web
service can call it on every request.  :class:`CATSession` wraps it with the
answers of one examinee and turns into JSON and back.

Every unidimensional family works (1PL, 2PL, 3PL, graded, GPCM, PCM, RSM,
nominal and mixed banks): everything is computed from the model's item bank.

The ability grid
    81 equally spaced nodes on [-5, 5], computed once per model.  The EAP
    estimate, the posterior and likelihood weights of the weighted criteria
    and the updated posteriors of MEI and MEPV are sums over these nodes.
    MAP, ML and WLE estimates are refined off the grid by a bracketed root
    search of the derivative and are confined to [-5, 5].

Random draws
    Random selection and randomesque draw from a generator seeded by
    ``(seed, number of items answered)``, so a draw depends only on the seed
    and the length of the test so far: a replay with the same seed, or a
    session restored from JSON, draws the same items.
"""

from __future__ import annotations

import difflib
import hashlib
import json
import math
import weakref
from dataclasses import dataclass, field
from statistics import NormalDist
from typing import Any, Sequence

import numpy as np

from ._bank import ItemBank
from .errors import InputTypeError, ParameterError, ResponseError

__all__ = ["next_item", "CATSession", "NextItem"]

GRID_POINTS = 81
GRID_LIMIT = 5.0
# Points of the trapezoid rule of the KL criterion over [theta - delta, theta + delta].
KL_POINTS = 31
_TOL = 1e-8
_U64 = 2**64

ESTIMATORS = ("eap", "map", "ml", "wle")
SELECTIONS = ("mfi", "urry", "kl", "klp", "mlwi", "mpwi", "mei", "mepv", "random")
# Criteria where the smallest value is best (a distance, a variance).
_SMALLER_IS_BETTER = ("urry", "mepv")

_DEFAULTS: dict[str, Any] = {
    "estimator": "eap",
    "selection": "mfi",
    "randomesque": 1,
    "seed": None,
    "se_target": None,
    "min_items": 0,
    "max_items": None,
    "cut_scores": None,
    "ci_level": 0.95,
    "ml_step": 1.0,
    "start_theta": 0.0,
    "kl_width": 3.0,
}


# ------------------------------------------------------------------ results

@dataclass(frozen=True, eq=False)
class NextItem:
    """The outcome of one adaptive step.

    Attributes
    ----------
    item : int or None
        Position of the next item in the bank; None when the test stops.
    name : str or None
        Its name; None when the test stops.
    theta : float
        The ability estimate from the answers so far.
    se : float
        Its standard error (the posterior SD for EAP; ``inf`` where the
        estimate does not exist yet: ML before a mixed pattern, ML and WLE
        before any answer).
    stop : bool
        Whether a stopping rule is met.
    rule : str or None
        The rule that stopped the test: "max_items", "se_target",
        "classification" or "bank" (every item answered); None otherwise.
    reason : str
        The rule in words, with the numbers that met it ("" when going on).
    n_answered : int
        Number of items answered so far.
    classification : int or None
        When the classification rule stops the test, the number of cut
        scores below the estimate (0 = below every cut); None otherwise.
    criterion : float or None
        The selection criterion of the chosen item (None for random
        selection and when stopping).
    criteria : numpy.ndarray
        float64 (n_items,): the criterion of every item still available, NaN
        for items answered (and everywhere for random selection or when
        stopping).  Larger is better except for "urry" (distance from the
        estimate) and "mepv" (expected posterior variance).
    """

    item: int | None
    name: str | None
    theta: float
    se: float
    stop: bool
    rule: str | None
    reason: str
    n_answered: int
    classification: int | None = None
    criterion: float | None = None
    criteria: np.ndarray = field(default_factory=lambda: np.empty(0))

    def __repr__(self) -> str:
        head = f"theta={self.theta:.4f}, se={self.se:.4f}, answered={self.n_answered}"
        if self.stop:
            return f"NextItem(stop: {self.reason}; {head})"
        crit = "" if self.criterion is None else f", criterion={self.criterion:.6g}"
        return f"NextItem(item={self.item} {self.name!r}, {head}{crit})"


# ------------------------------------------------------------ model tables

@dataclass(frozen=True, eq=False)
class _Tables:
    """What the step needs from a model, computed once: the bank and its grid tables."""

    bank: ItemBank
    nodes: np.ndarray  # (Q,)
    log_prior: np.ndarray  # (Q,), normalised N(0, 1) on the grid
    log_table: np.ndarray  # (R, Q) log P(category | node)
    prob_table: np.ndarray  # (R, Q)
    info_grid: np.ndarray  # (Q, J)
    row_item: np.ndarray  # (R,) the item of every category row
    fingerprint: str

    @property
    def n_items(self) -> int:
        return self.bank.n_items

    @property
    def starts(self) -> np.ndarray:
        return self.bank.offsets[:-1]

    def item_sums(self, values: np.ndarray) -> np.ndarray:
        """Sum rows (R, ...) over each item's categories: (J, ...)."""
        return np.add.reduceat(values, self.starts, axis=0)

    def locations(self) -> np.ndarray:
        """Per item the ability Urry's rule compares with the estimate (cached)."""
        loc = self.__dict__.get("_locations")
        if loc is None:
            loc = _locations(self.bank)
            object.__setattr__(self, "_locations", loc)
        return loc


_CACHE: dict[int, tuple[weakref.ref, _Tables]] = {}


def _tables(model: Any) -> _Tables:
    from ._model import IRTModel

    if not isinstance(model, IRTModel):
        raise InputTypeError(f"model must be an IRTModel (from irt.fit or IRTModel.from_parameters), "
                             f"got {type(model).__name__}")
    hit = _CACHE.get(id(model))
    if hit is not None and hit[0]() is model:
        return hit[1]
    bank = model._as_bank()
    for j, p in enumerate(bank.params):
        if not np.isfinite(p).all():
            raise ParameterError(f"item {bank.item_names[j]} has non-finite parameters; refit or check the model")
    nodes = np.linspace(-GRID_LIMIT, GRID_LIMIT, GRID_POINTS)
    log_prior = -0.5 * nodes * nodes
    log_prior -= np.log(np.exp(log_prior).sum())
    log_table = bank.log_table(nodes)
    digest = hashlib.sha256()
    for fam, k, name, lab, p in zip(bank.families, bank.n_categories, bank.item_names, bank.labels, bank.params):
        digest.update(repr((fam, k, name, lab, [float(v).hex() for v in p])).encode())
    tables = _Tables(bank=bank, nodes=nodes, log_prior=log_prior, log_table=log_table,
                     prob_table=np.exp(log_table), info_grid=bank.information(nodes),
                     row_item=np.repeat(np.arange(bank.n_items), bank.n_categories),
                     fingerprint=digest.hexdigest()[:32])
    if len(_CACHE) >= 16:
        for key in [k for k, (ref, _) in _CACHE.items() if ref() is None] or list(_CACHE)[:1]:
            del _CACHE[key]
    try:
        _CACHE[id(model)] = (weakref.ref(model), tables)
    except TypeError:  # not weakly referenceable: no cache
        pass
    return tables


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


# ------------------------------------------------------------------- rules

@dataclass(frozen=True)
class _Rules:
    estimator: str
    selection: str
    randomesque: int
    seed: int | None
    se_target: float | None
    min_items: int
    max_items: int | None
    cut_scores: tuple[float, ...] | None
    ci_level: float
    ml_step: float
    start_theta: float
    kl_width: float

    def as_dict(self) -> dict[str, Any]:
        out = {name: getattr(self, name) for name in _DEFAULTS}
        if self.cut_scores is not None:
            out["cut_scores"] = list(self.cut_scores)
        return out


def _integer(value: Any, name: str, lowest: int, highest: int = 2**31 - 1) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise ParameterError(f"{name} must be an integer, got {value!r}")
    if not lowest <= int(value) <= highest:
        raise ParameterError(f"{name} must be an integer from {lowest} to {highest}, got {value}")
    return int(value)


def _number(value: Any, name: str) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise ParameterError(f"{name} must be a number, got {value!r}")
    out = float(value)
    if not math.isfinite(out):
        raise ParameterError(f"{name} must be finite, got {value!r}")
    return out


def _choice(value: Any, name: str, allowed: Sequence[str]) -> str:
    text = value.lower() if isinstance(value, str) else None
    if text is None or text not in allowed:
        raise ParameterError(f"unknown {name} {value!r}; use one of {', '.join(allowed)}")
    return text


def _parse_rules(rules: dict[str, Any]) -> _Rules:
    unknown = [k for k in rules if k not in _DEFAULTS]
    if unknown:
        k = unknown[0]
        near = difflib.get_close_matches(k, list(_DEFAULTS), n=1)
        hint = f"; did you mean {near[0]!r}" if near else ""
        raise ParameterError(f"unknown rule {k!r}{hint}? The rules are: {', '.join(_DEFAULTS)}")
    r = {**_DEFAULTS, **rules}
    estimator = _choice(r["estimator"], "estimator", ESTIMATORS)
    selection = _choice(r["selection"], "selection", SELECTIONS)
    randomesque = _integer(r["randomesque"], "randomesque", 1)
    seed = r["seed"]
    if seed is not None:
        seed = _integer(seed, "seed", 0, _U64 - 1)
    se_target = r["se_target"]
    if se_target is not None:
        se_target = _number(se_target, "se_target")
        if se_target <= 0:
            raise ParameterError(f"se_target must be positive, got {se_target}")
    min_items = _integer(r["min_items"], "min_items", 0)
    max_items = r["max_items"]
    if max_items is not None:
        max_items = _integer(max_items, "max_items", 1)
        if max_items < min_items:
            raise ParameterError(f"max_items ({max_items}) is below min_items ({min_items})")
    cuts = r["cut_scores"]
    if cuts is not None:
        values = [cuts] if np.ndim(cuts) == 0 else list(np.asarray(cuts, dtype=object).ravel())
        if not values:
            raise ParameterError("cut_scores is empty; give one or more abilities or None")
        cuts = tuple(sorted(_number(v, "every cut score") for v in values))
    ci_level = _number(r["ci_level"], "ci_level")
    if not 0 < ci_level < 1:
        raise ParameterError(f"ci_level must lie strictly between 0 and 1, got {ci_level}")
    ml_step = _number(r["ml_step"], "ml_step")
    if ml_step <= 0:
        raise ParameterError(f"ml_step must be positive, got {ml_step}")
    start = _number(r["start_theta"], "start_theta")
    if abs(start) > GRID_LIMIT:
        raise ParameterError(f"start_theta must lie in [-{GRID_LIMIT:g}, {GRID_LIMIT:g}], got {start}")
    kl_width = _number(r["kl_width"], "kl_width")
    if kl_width <= 0:
        raise ParameterError(f"kl_width must be positive, got {kl_width}")
    return _Rules(estimator, selection, randomesque, seed, se_target, min_items, max_items, cuts, ci_level,
                  ml_step, start, kl_width)


# ------------------------------------------------------------------ answers

def _item_index(t: _Tables, item: Any) -> int:
    if isinstance(item, str):
        try:
            return t.bank.item_names.index(item)
        except ValueError:
            raise ResponseError(f"unknown item {item!r}: the model has no item of that name") from None
    if isinstance(item, bool) or not isinstance(item, (int, np.integer)):
        raise ResponseError(f"items are given by position (int) or name (str), got {item!r}")
    j = int(item)
    if not 0 <= j < t.n_items:
        raise ResponseError(f"unknown item {j}: the model's items are 0..{t.n_items - 1}")
    return j


def _category(t: _Tables, j: int, code: Any) -> int:
    labels = t.bank.labels[j]
    ok = not isinstance(code, bool) and isinstance(code, (int, np.integer, float, np.floating))
    if ok and float(code).is_integer() and int(code) in labels:
        return labels.index(int(code))
    raise ResponseError(f"item {t.bank.item_names[j]} has no response code {code!r}; its codes are "
                        f"{', '.join(str(c) for c in labels)}")


def _sequence(values: Any, name: str) -> list[Any]:
    if values is None:
        return []
    if isinstance(values, (str, bytes, dict)) or not hasattr(values, "__iter__"):
        raise ResponseError(f"{name} must be a sequence (one entry per item answered), got {values!r}")
    return list(values)


def _answers(t: _Tables, items: Any, responses: Any) -> tuple[np.ndarray, np.ndarray]:
    items = _sequence(items, "items")
    responses = _sequence(responses, "responses")
    if len(items) != len(responses):
        raise ResponseError(f"{len(items)} items but {len(responses)} responses; give one response per item")
    idx = [_item_index(t, i) for i in items]
    seen: set[int] = set()
    for j in idx:
        if j in seen:
            raise ResponseError(f"item {t.bank.item_names[j]} is answered twice; an item is given once per test")
        seen.add(j)
    cats = [_category(t, j, x) for j, x in zip(idx, responses)]
    return np.asarray(idx, dtype=np.int64), np.asarray(cats, dtype=np.int64)


# --------------------------------------------------------------- estimates

def _loglik(t: _Tables, idx: np.ndarray, cats: np.ndarray) -> np.ndarray:
    """log L(theta_q) over the grid nodes (Q,)."""
    if idx.size == 0:
        return np.zeros(t.nodes.size)
    return t.log_table[t.bank.offsets[idx] + cats].sum(axis=0)


def _normalise(log_w: np.ndarray) -> np.ndarray:
    w = np.exp(log_w - log_w.max())
    return w / w.sum()


def _refine(t: _Tables, objective: np.ndarray, g: Any) -> float:
    from ._model import IRTModel

    theta = IRTModel._refine(g, objective[None, :], t.nodes, -GRID_LIMIT, GRID_LIMIT, _TOL)
    return float(theta[0])


def _estimate(t: _Tables, rules: _Rules, idx: np.ndarray, cats: np.ndarray, loglik: np.ndarray,
              posterior: np.ndarray) -> tuple[float, float]:
    n = idx.size
    if rules.estimator == "eap":
        mean = float((posterior * t.nodes).sum())
        var = float((posterior * t.nodes * t.nodes).sum()) - mean * mean
        return mean, math.sqrt(max(var, 0.0))
    if n == 0:
        if rules.estimator == "map":
            return 0.0, 1.0  # the mode and SD of the N(0, 1) prior
        return rules.start_theta, math.inf
    sub = t.bank.subset(idx)
    X = cats[None, :].astype(np.int32)

    def derivatives(theta: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        return sub.person_derivatives(np.repeat(X, theta.size, axis=0), theta)

    if rules.estimator == "map":
        theta = _refine(t, loglik + t.log_prior, lambda th: derivatives(th)[0] - th)
        info = float(derivatives(np.array([theta]))[1][0])
        return theta, 1.0 / math.sqrt(info + 1.0)
    if rules.estimator == "ml":
        k = np.asarray(sub.n_categories)
        if (cats == 0).all() or (cats == k - 1).all():
            # No finite maximum: step from the start by ml_step per item answered.
            sign = -1.0 if (cats == 0).all() else 1.0
            theta = min(max(rules.start_theta + sign * rules.ml_step * n, -GRID_LIMIT), GRID_LIMIT)
            return theta, math.inf
        theta = _refine(t, loglik, lambda th: derivatives(th)[0])
    else:  # wle: maximise log L + 0.5 log I(theta)
        info_grid = t.info_grid[:, idx].sum(axis=1)
        objective = loglik + 0.5 * np.log(np.maximum(info_grid, 1e-300))

        def g(th: np.ndarray) -> np.ndarray:
            score, info, dinfo = derivatives(th)
            return score + dinfo / (2.0 * np.maximum(info, 1e-300))

        theta = _refine(t, objective, g)
    info = float(derivatives(np.array([theta]))[1][0])
    return theta, (1.0 / math.sqrt(info) if info > 1e-10 else math.inf)


# ---------------------------------------------------------------- stopping

def _stopping(rules: _Rules, n: int, n_items: int, theta: float, se: float
              ) -> tuple[str | None, str, int | None]:
    if n >= n_items:
        return "bank", f"all {n_items} items of the bank are answered", None
    if rules.max_items is not None and n >= rules.max_items:
        return "max_items", f"max_items {rules.max_items} reached", None
    if n < rules.min_items:
        return None, "", None
    if rules.se_target is not None and se <= rules.se_target:
        return "se_target", f"SE {se:.4g} <= se_target {rules.se_target:g} after {n} items", None
    if rules.cut_scores is not None and math.isfinite(se):
        z = NormalDist().inv_cdf(0.5 + rules.ci_level / 2.0)
        lo, hi = theta - z * se, theta + z * se
        if not any(lo <= c <= hi for c in rules.cut_scores):
            band = sum(c < theta for c in rules.cut_scores)
            where = (f"below the cut {rules.cut_scores[0]:g}" if band == 0 else
                     f"above the cut {rules.cut_scores[-1]:g}" if band == len(rules.cut_scores) else
                     f"between the cuts {rules.cut_scores[band - 1]:g} and {rules.cut_scores[band]:g}")
            level = f"{100 * rules.ci_level:.4g}%"
            return ("classification", f"the {level} interval [{lo:.4g}, {hi:.4g}] lies {where}", band)
    return None, "", None


# --------------------------------------------------------------- criteria

def _criteria(t: _Tables, rules: _Rules, theta: float, n: int, loglik: np.ndarray,
              posterior: np.ndarray, available: np.ndarray) -> np.ndarray:
    """The selection criterion of every item (J,); entries of answered items are NaN."""
    bank = t.bank
    sel = rules.selection
    at = np.array([theta])
    if sel == "random":
        out = np.full(t.n_items, np.nan)
    elif sel == "mfi":
        out = bank.information(at)[0]
    elif sel == "urry":
        out = np.abs(t.locations() - theta)
    elif sel in ("kl", "klp"):
        lp0 = bank.log_table(at)[:, 0]  # (R,)
        p0 = np.exp(lp0)
        if sel == "kl":
            delta = rules.kl_width / math.sqrt(max(n, 1))
            points = np.linspace(theta - delta, theta + delta, KL_POINTS)
            lp = bank.log_table(points)
            kl = t.item_sums(p0[:, None] * (lp0[:, None] - lp))  # (J, m)
            weights = np.full(KL_POINTS, points[1] - points[0])
            weights[[0, -1]] *= 0.5
            out = kl @ weights
        else:
            kl = t.item_sums(p0[:, None] * (lp0[:, None] - t.log_table))  # (J, Q)
            out = kl @ posterior
    elif sel in ("mlwi", "mpwi"):
        w = _normalise(loglik) if sel == "mlwi" else posterior
        out = w @ t.info_grid
    else:  # mei, mepv: over the predictive distribution of the next response
        joint = t.prob_table * posterior  # (R, Q)
        pred = joint.sum(axis=1)  # P(X_j = k | answers)
        with np.errstate(divide="ignore", invalid="ignore"):
            mean = (joint @ t.nodes) / pred
            var = (joint @ (t.nodes * t.nodes)) / pred - mean * mean
        mean = np.where(pred > 0, mean, theta)
        if sel == "mepv":
            out = t.item_sums(np.where(pred > 0, pred * np.maximum(var, 0.0), 0.0))
        else:
            info_after = np.empty(t.prob_table.shape[0])
            starts = bank.offsets
            for j in np.flatnonzero(available):
                rows = slice(starts[j], starts[j + 1])
                info_after[rows] = bank.subset(np.array([j])).information(mean[rows])[:, 0]
            info_after[np.repeat(~available, bank.n_categories)] = 0.0
            out = t.item_sums(pred * info_after)
    out = np.asarray(out, dtype=np.float64).copy()
    out[~available] = np.nan
    return out


def _fresh_seed() -> int:
    """A seed from the operating system's entropy, below 2**53 so that JSON readers
    that hold numbers as doubles (JavaScript) keep it exactly."""
    return int(np.random.SeedSequence().generate_state(2, np.uint64)[0] >> np.uint64(11))


def _pick(rules: _Rules, criteria: np.ndarray, available: np.ndarray, n: int) -> int:
    candidates = np.flatnonzero(available)
    if rules.selection == "random":
        pool = candidates
    else:
        values = criteria[candidates]
        if rules.selection not in _SMALLER_IS_BETTER:
            values = -values
        order = np.lexsort((candidates, values))  # best first, ties to the lower position
        pool = candidates[order[:rules.randomesque]]
        if pool.size == 1:
            return int(pool[0])
    seed = rules.seed
    if seed is None:
        seed = _fresh_seed()
    rng = np.random.Generator(np.random.PCG64(np.random.SeedSequence([seed, n])))
    return int(pool[rng.integers(pool.size)])


# -------------------------------------------------------------------- step

def _step(t: _Tables, rules: _Rules, idx: np.ndarray, cats: np.ndarray) -> NextItem:
    n = int(idx.size)
    loglik = _loglik(t, idx, cats)
    posterior = _normalise(loglik + t.log_prior)
    theta, se = _estimate(t, rules, idx, cats, loglik, posterior)
    rule, reason, band = _stopping(rules, n, t.n_items, theta, se)
    nan = np.full(t.n_items, np.nan)
    if rule is not None:
        return NextItem(None, None, theta, se, True, rule, reason, n, band, None, nan)
    available = np.ones(t.n_items, dtype=bool)
    available[idx] = False
    criteria = _criteria(t, rules, theta, n, loglik, posterior, available)
    j = _pick(rules, criteria, available, n)
    crit = None if rules.selection == "random" else float(criteria[j])
    criteria.setflags(write=False)
    return NextItem(j, t.bank.item_names[j], theta, se, False, None, "", n, None, crit, criteria)


def next_item(model: Any, items: Sequence[Any] = (), responses: Sequence[Any] = (), **rules: Any) -> NextItem:
    """The next item of an adaptive test, from everything answered so far.

    Stateless: the result depends only on the model, the rules (with their
    seed) and the answers, so the same call always gives the same item.

    Parameters
    ----------
    model : IRTModel
        Any unidimensional model: 1PL, 2PL, 3PL, graded, GPCM, PCM, RSM,
        nominal or mixed.
    items : sequence of int or str
        The items answered so far, by position in the bank or by name, in
        the order given.
    responses : sequence of int
        Their responses, in the original codes of each item.
    **rules
        estimator : {"eap", "map", "ml", "wle"}, default "eap"
            EAP is the posterior mean under N(0, 1) on the grid (81 nodes on
            [-5, 5]), its SE the posterior SD.  MAP is the posterior mode, SE
            1 / sqrt(I + 1).  ML maximises the likelihood, SE 1 / sqrt(I);
            while every answer is in its item's lowest category (or every
            one in its highest) there is no finite maximum, and the estimate
            is ``start_theta`` minus (plus) ``ml_step`` per item answered,
            within [-5, 5], with SE ``inf``.  WLE maximises log L + log I / 2
            (Warm's weighted likelihood), SE 1 / sqrt(I).  ML and WLE give
            ``start_theta`` with SE ``inf`` before any answer.  I is the test
            information of the answered items at the estimate.
        selection : str, default "mfi"
            "mfi": the item information at the estimate.  "urry": the
            smallest distance between the estimate and the item's b
            (dichotomous items) or the ability at which the item's expected
            score is half its maximum (other items).  "kl": the
            Kullback-Leibler information sum_k P_k(est) log[P_k(est) /
            P_k(theta)] integrated over theta in [est - delta, est + delta],
            delta = kl_width / sqrt(max(n, 1)) with n the items answered,
            by the trapezoid rule on 31 points.  "klp": the same divergence
            averaged over the grid posterior.  "mlwi" / "mpwi": the item
            information averaged over the normalised likelihood / posterior
            on the grid.  "mei": the expected information of the item at the
            updated estimate, sum_k P(X = k | answers) I(est_k), where est_k
            is the posterior mean after answering k.  "mepv": the smallest
            expected posterior variance sum_k P(X = k | answers) Var(theta |
            answers, X = k).  "random": any available item.
        randomesque : int, default 1
            Draw the item at random among this many best by the criterion.
        seed : int, optional
            Seed of the random draws; the draw at a step uses the seed and
            the number of items answered.  Without it the draws differ
            between calls.
        se_target : float, optional
            Stop once the SE is at or below this (after ``min_items``).
        min_items, max_items : int, optional
            Shortest and longest test (default 0 and no limit).
        cut_scores : float or sequence of float, optional
            Stop (after ``min_items``) once the ``ci_level`` interval
            estimate +- z SE contains no cut score; ``classification`` is
            then the number of cut scores below the estimate.
        ci_level : float, default 0.95
            Coverage of the classification interval.
        ml_step : float, default 1.0
            Step of the ML rule for all-lowest or all-highest answers.
        start_theta : float, default 0.0
            The ML and WLE estimate before any answer (and the start of the
            ML step rule).
        kl_width : float, default 3.0
            Half-width of the KL interval for one answered item.

    Returns
    -------
    NextItem
        The next item (None when stopping), the estimate, its SE, the
        stopping decision and the criterion values.

    Raises
    ------
    ParameterError
        An unknown rule or option value, a model with non-finite parameters.
    ResponseError
        An unknown item, an item answered twice, a response that is not one
        of the item's codes, or lengths of ``items`` and ``responses`` that
        differ.
    InputTypeError
        ``model`` is not an :class:`IRTModel`.
    """
    parsed = _parse_rules(rules)
    t = _tables(model)
    idx, cats = _answers(t, items, responses)
    return _step(t, parsed, idx, cats)


# ----------------------------------------------------------------- session

_FORMAT = "korvane_irt.CATSession"
_VERSION = 1


def _float_out(x: float) -> Any:
    return x if math.isfinite(x) else repr(x)


def _float_in(x: Any) -> float:
    if isinstance(x, str) and x in ("inf", "-inf", "nan"):
        return float(x)
    if isinstance(x, bool) or not isinstance(x, (int, float)):
        raise ParameterError(f"the session JSON holds {x!r} where a number belongs")
    return float(x)


class CATSession:
    """One examinee's adaptive test: the rules, the answers so far and the next step.

    Parameters
    ----------
    model : IRTModel
        The item bank (any unidimensional family or mix).
    **rules
        As for :func:`next_item`.  Without ``seed`` a seed is drawn once
        and kept, so a restored session draws the same items.

    Examples
    --------
    >>> import korvane_irt as irt
    >>> model = irt.IRTModel.from_parameters([1.0, 1.5, 0.8], [-1.0, 0.0, 1.0])
    >>> session = irt.CATSession(model, max_items=2)
    >>> step = session.next()
    >>> session.answer(step.item, 1)
    >>> restored = irt.CATSession.from_json(session.to_json(), model)
    >>> restored.next().item == session.next().item
    True
    """

    def __init__(self, model: Any, **rules: Any) -> None:
        if rules.get("seed") is None:
            rules = {**rules, "seed": _fresh_seed()}
        self._rules = _parse_rules(rules)
        self._model = model
        self._t = _tables(model)
        self._items: list[int] = []
        self._cats: list[int] = []
        self._theta: list[float] = []
        self._se: list[float] = []
        self._next: NextItem | None = None

    @property
    def model(self) -> Any:
        """The model of the session."""
        return self._model

    @property
    def rules(self) -> dict[str, Any]:
        """The rules of the session, with the seed in use."""
        return self._rules.as_dict()

    @property
    def administered(self) -> list[int]:
        """Positions of the items answered, in order."""
        return list(self._items)

    @property
    def responses(self) -> list[int]:
        """The responses, in the original codes."""
        return [self._t.bank.labels[j][k] for j, k in zip(self._items, self._cats)]

    @property
    def theta_history(self) -> list[float]:
        """The estimate after each answer."""
        return list(self._theta)

    @property
    def se_history(self) -> list[float]:
        """Its standard error after each answer."""
        return list(self._se)

    def next(self) -> NextItem:
        """The next step from the answers so far (the same result until the next answer)."""
        if self._next is None:
            self._next = _step(self._t, self._rules, np.asarray(self._items, dtype=np.int64),
                               np.asarray(self._cats, dtype=np.int64))
        return self._next

    def answer(self, item: Any, response: Any) -> None:
        """Record the response (original code) to an item (position or name).

        Raises
        ------
        ResponseError
            An unknown item, an item already answered, or a code the item
            does not have.
        """
        j = _item_index(self._t, item)
        if j in self._items:
            raise ResponseError(f"item {self._t.bank.item_names[j]} is already answered; an item is given once "
                                "per test")
        k = _category(self._t, j, response)
        self._items.append(j)
        self._cats.append(k)
        self._next = None
        step = self.next()
        self._theta.append(step.theta)
        self._se.append(step.se)

    def to_json(self) -> str:
        """The session as JSON text: rules with the seed, answers and histories (floats exact).

        Returns
        -------
        str
            Text for :meth:`from_json`; the model is not included, only a
            fingerprint of its items that ``from_json`` checks.
        """
        state = {
            "format": _FORMAT,
            "version": _VERSION,
            "bank": self._t.fingerprint,
            "rules": {k: (_float_out(v) if isinstance(v, float) else v) for k, v in self._rules.as_dict().items()},
            "administered": list(self._items),
            "responses": self.responses,
            "theta_history": [_float_out(x) for x in self._theta],
            "se_history": [_float_out(x) for x in self._se],
        }
        return json.dumps(state, allow_nan=False)

    @classmethod
    def from_json(cls, text: str, model: Any) -> "CATSession":
        """Restore a session saved by :meth:`to_json` on the same model.

        Parameters
        ----------
        text : str
            The JSON text.
        model : IRTModel
            The model the session was run on.

        Returns
        -------
        CATSession
            A session that continues exactly as the saved one would.

        Raises
        ------
        ParameterError
            Text that is not a saved session, or a model whose items differ
            from the session's.
        """
        try:
            state = json.loads(text)
        except (TypeError, ValueError) as exc:
            raise ParameterError(f"not a saved CATSession (not JSON: {exc})") from None
        if not isinstance(state, dict) or state.get("format") != _FORMAT:
            raise ParameterError("not a saved CATSession (the JSON has no 'format': 'korvane_irt.CATSession')")
        if state.get("version") != _VERSION:
            raise ParameterError(f"the saved CATSession has version {state.get('version')!r}; this korvane_irt "
                                 f"reads version {_VERSION}")
        keys = ("bank", "rules", "administered", "responses", "theta_history", "se_history")
        missing = [k for k in keys if k not in state]
        if missing:
            raise ParameterError(f"the saved CATSession lacks {', '.join(missing)}")
        rules = state["rules"]
        if not isinstance(rules, dict):
            raise ParameterError("the saved CATSession's 'rules' is not an object")
        rules = {k: (_float_in(v) if isinstance(v, str) and v in ("inf", "-inf", "nan") else v)
                 for k, v in rules.items()}
        session = cls(model, **rules)
        if state["bank"] != session._t.fingerprint:
            raise ParameterError("the saved CATSession was run on another model (its item names, categories "
                                 "or parameters differ); restore it with the model it was run on")
        idx, cats = _answers(session._t, state["administered"], state["responses"])
        theta = [_float_in(x) for x in state["theta_history"]]
        se = [_float_in(x) for x in state["se_history"]]
        if not len(theta) == len(se) == idx.size:
            raise ParameterError("the saved CATSession's histories and answers differ in length")
        session._items = [int(j) for j in idx]
        session._cats = [int(k) for k in cats]
        session._theta = theta
        session._se = se
        return session

    def __repr__(self) -> str:
        r = self._rules
        last = f", theta={self._theta[-1]:.4f}, se={self._se[-1]:.4f}" if self._theta else ""
        return (f"CATSession({r.selection}/{r.estimator}, {len(self._items)} of {self._t.n_items} items "
                f"answered{last})")
