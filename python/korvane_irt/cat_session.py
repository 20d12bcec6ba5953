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
    Every draw of a step (random selection, randomesque, progressive,
    Sympson-Hetter) comes from a generator keyed by ``(seed, number of items
    answered)``, and the item-eligibility draws from ``seed`` alone, so a
    replay with the same seed, or a session restored from JSON, draws the
    same items; a run of :func:`korvane_irt.simulate_cat` is replayed by a
    session with the run's seed (``result.seeds``).
"""

from __future__ import annotations

import hashlib
import json
import math
import weakref
from dataclasses import dataclass, field
from statistics import NormalDist
from typing import Any, Sequence

import numpy as np

from ._bank import ItemBank
from ._cat_engine import (STOP_RULES, CatForms, CatRules, cat_forms, parse_rules, rules_from_dict, run_engine,
                          session_exposure, shown)
from .errors import InputTypeError, ParameterError, ResponseError

__all__ = ["next_item", "CATSession", "NextItem"]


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
        "theta_change", "classification" or "bank" (no item left to give);
        None otherwise.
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
    """What the step needs from a model, computed once: the bank in closed form and its fingerprint."""

    forms: CatForms
    fingerprint: str

    @property
    def bank(self) -> ItemBank:
        return self.forms.bank

    @property
    def n_items(self) -> int:
        return self.forms.n_items


_CACHE: dict[int, tuple["weakref.ref[Any]", _Tables]] = {}


def _tables(model: Any) -> _Tables:
    from ._model import IRTModel

    if not isinstance(model, IRTModel):
        raise InputTypeError(f"model must be an IRTModel (from irt.fit or IRTModel.from_parameters), "
                             f"got {type(model).__name__}")
    hit = _CACHE.get(id(model))
    if hit is not None and hit[0]() is model:
        return hit[1]
    forms = cat_forms(model)
    bank = forms.bank
    digest = hashlib.sha256()
    for fam, k, name, lab, p in zip(bank.families, bank.n_categories, bank.item_names, bank.labels, bank.params):
        digest.update(repr((fam, k, name, lab, [float(v).hex() for v in p])).encode())
    tables = _Tables(forms=forms, fingerprint=digest.hexdigest()[:32])
    if len(_CACHE) >= 16:
        for key in [k for k, (ref, _) in _CACHE.items() if ref() is None] or list(_CACHE)[:1]:
            del _CACHE[key]
    try:
        _CACHE[id(model)] = (weakref.ref(model), tables)
    except TypeError:  # not weakly referenceable: no cache
        pass
    return tables



# ------------------------------------------------------------------ answers

def _item_index(t: _Tables, item: Any) -> int:
    if isinstance(item, str):
        try:
            return t.bank.item_names.index(item)
        except ValueError:
            raise ResponseError(f"unknown item {shown(item)}: the model has no item of that name") from None
    if isinstance(item, bool) or not isinstance(item, (int, np.integer)):
        raise ResponseError(f"items are given by position (int) or name (str), got {shown(item)}")
    j = int(item)
    if not 0 <= j < t.n_items:
        raise ResponseError(f"unknown item {shown(j)}: the model's items are 0..{t.n_items - 1}")
    return j


def _category(t: _Tables, j: int, code: Any) -> int:
    labels = t.bank.labels[j]
    if isinstance(code, (int, np.integer)) and not isinstance(code, bool) and int(code) in labels:
        return labels.index(int(code))
    if isinstance(code, (float, np.floating)) and float(code).is_integer() and int(code) in labels:
        return labels.index(int(code))
    raise ResponseError(f"item {t.bank.item_names[j]} has no response code {shown(code)}; its codes are "
                        f"{', '.join(str(c) for c in labels)}")


def _sequence(values: Any, name: str) -> list[Any]:
    if values is None:
        return []
    if isinstance(values, (str, bytes, dict)) or not hasattr(values, "__iter__"):
        raise ResponseError(f"{name} must be a sequence (one entry per item answered), got {shown(values)}")
    return list(values)


def _check_enemies(t: _Tables, rules: CatRules, answered: Sequence[int]) -> None:
    """ResponseError when two answered items belong to one enemy group."""
    done = set(answered)
    for group in rules.enemies:
        both = [j for j in group if j in done]
        if len(both) > 1:
            names = t.bank.item_names
            raise ResponseError(f"items {names[both[0]]} and {names[both[1]]} are enemies (a test takes at most "
                                "one item of their group); answer only one of them")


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


# -------------------------------------------------------------------- step

def _fresh_seed() -> int:
    """A seed from the operating system's entropy, below 2**53 so that JSON readers
    that hold numbers as doubles (JavaScript) keep it exactly."""
    return int(np.random.SeedSequence().generate_state(2, np.uint64)[0] >> np.uint64(11))


def _reason(rules: CatRules, rule: str, n: int, theta: float, se: float, band: int | None) -> str:
    if rule == "bank":
        return f"no item of the bank is left to give after {n} items"
    if rule == "max_items":
        return f"max_items {rules.max_items} reached"
    if rule == "se_target":
        return f"SE {se:.4g} <= se_target {rules.se_target:g} after {n} items"
    if rule == "theta_change":
        return f"the estimate moved by at most theta_change {rules.theta_change:g} with the last answer"
    cuts = rules.cut_scores or ()
    band = 0 if band is None else band
    where = (f"below the cut {cuts[0]:g}" if band == 0 else
             f"above the cut {cuts[-1]:g}" if band == len(cuts) else
             f"between the cuts {cuts[band - 1]:g} and {cuts[band]:g}")
    if rules.classification == "sprt":
        return (f"the SPRT (delta {rules.sprt_delta:g}, alpha {rules.sprt_alpha:g}, beta {rules.sprt_beta:g}) "
                f"places the examinee {where}")
    z = NormalDist().inv_cdf(0.5 + rules.ci_level / 2.0)
    return (f"the {100 * rules.ci_level:.4g}% interval [{theta - z * se:.4g}, {theta + z * se:.4g}] "
            f"lies {where}")


def _step(t: _Tables, rules: CatRules, idx: np.ndarray, cats: np.ndarray) -> NextItem:
    n = int(idx.size)
    J = t.n_items
    # A test holds at most the whole bank: a larger max_items acts as the bank
    # size (as in simulate_cat), and the kernel's buffers are sized by it.
    limit = J if rules.max_items is None else min(rules.max_items, J)
    k, elig = session_exposure(t.forms, rules)
    seed = rules.seed if rules.seed is not None else _fresh_seed()
    raw = run_engine(t.forms, rules, max_items=max(limit, n), true_theta=np.zeros(1),
                     start_theta=np.array([rules.start_theta]), exposure_k=k, eligibility=elig, seed=seed, first=0,
                     simulate=False, forced_items=idx[None, :].astype(np.int32),
                     forced_categories=cats[None, :].astype(np.int32))
    theta, se = float(raw.theta[0, n]), float(raw.se[0, n])
    code = int(raw.stop[0])
    rule = STOP_RULES[code]
    if n > limit:
        rule = "max_items"
    if rule is not None:
        band = int(raw.band[0]) if rule == "classification" else None
        return NextItem(None, None, theta, se, True, rule, _reason(rules, rule, n, theta, se, band), n, band, None,
                        np.full(J, np.nan))
    j = int(raw.items[0, n])
    criteria = np.array(raw.criteria[0], dtype=np.float64)
    crit = None if rules.selection == "random" or not math.isfinite(criteria[j]) else float(criteria[j])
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
            Shortest and longest test (default 0 and the whole bank; a
            ``max_items`` above the bank size acts as the bank size, as in
            :func:`simulate_cat`, also where the rules use it: a-stratified
            stages, the progressive weight, the quotas of the maximum
            priority index).
        cut_scores : float or 1-D sequence of float, optional
            Distinct abilities within ±1000.  Stop (after ``min_items``)
            once the ``ci_level`` interval estimate +- z SE contains no cut
            score; ``classification`` is then the number of cut scores
            below the estimate.
        ci_level : float, default 0.95
            Coverage of the classification interval.
        ml_step : float, default 1.0
            Step of the ML rule for all-lowest or all-highest answers.
        start_theta : float, default 0.0
            The ML and WLE estimate before any answer (and the start of the
            ML step rule).
        kl_width : float, default 3.0
            Half-width of the KL interval for one answered item.
        n_quad : int, default 81
            Nodes of the ability grid on [-5, 5].
        selection "a-stratified", strata : int, default 4
            Chang and Ying's a-stratified design: the bank is cut into
            ``strata`` equal strata by ascending discrimination (the slope;
            for divide-by-total items the mean step of the category slopes),
            the test into as many stages (stage s holds answers
            n with n * strata // max_items = s), and stage s takes the item
            of stratum s closest to the estimate (Urry's rule); an exhausted
            stratum passes to the nearest one above, then below.
        selection "progressive"
            Revuelta and Ponsoda's progressive rule: (1 - w) U_j max_I +
            w I_j(estimate), w = min(1, n / max_items), U_j uniform on [0, 1),
            max_I the largest information among the candidates.
        start_items : sequence of items, optional
            Given first, in this order (no stopping rule but max_items acts
            before they are all answered).
        start_randomesque : int, optional
            The pool of the first item when there are no start items (at
            ``start_theta``); default ``randomesque``.
        theta_change : float, optional
            Stop (after ``min_items``, from the second answer) once the
            estimate moves by at most this much with an answer.
        classification : {"ci", "sprt"}, default "ci"
            With ``cut_scores``: the interval rule above, or Wald's
            sequential probability ratio test: for every cut c, log L(c +
            sprt_delta) - log L(c - sprt_delta) at or above log((1 - beta) /
            alpha) places the examinee above c, at or below log(beta / (1 -
            alpha)) below c; the test stops once every cut is decided.
        sprt_delta, sprt_alpha, sprt_beta : float, default 0.2, 0.05, 0.05
            Half-width of the indifference region and the error rates.
        exposure : {"randomesque", "sympson-hetter", "eligibility", "restricted"}, optional
            "randomesque" draws among ``randomesque`` (default 5) best.
            "sympson-hetter" tries the items in order of the criterion and
            gives each with probability ``exposure_parameters[j]`` (from a
            calibration by :func:`simulate_cat`); a refused item is set
            aside for the rest of the test.  "eligibility" makes each item
            eligible for this examinee with probability ``eligibility[j]``
            (drawn once per test).  "restricted" leaves out the items whose
            ``exposure_rates`` reach ``max_exposure``.  Under the last two,
            when no allowed item is left the others return.
        max_exposure : float, optional
            The target maximum exposure rate.
        exposure_parameters, eligibility, exposure_rates : sequence of float, optional
            One value per item, for the exposure methods above.
        content : dict, optional
            ``{"areas": the area of every item (a sequence, or a dict by
            item name), "targets": {area: share}, "method": "kz" or "mpi"}``.
            Kingsbury-Zara ("kz", default) takes the next item from the area
            whose target share most exceeds its share of the items answered
            (the largest target first).  The maximum priority index ("mpi")
            multiplies the criterion by the open share of the area's quota
            (target x max_items).  Shares are normalised to sum to 1.
        enemies : sequence of sequences of items, optional
            Groups of items of which a test takes at most one (answers that
            hold two items of a group are refused).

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
        An unknown item, an item answered twice, two items of one enemy
        group, a response that is not one of the item's codes, or lengths
        of ``items`` and ``responses`` that differ.
    InputTypeError
        ``model`` is not an :class:`IRTModel`.
    """
    t = _tables(model)
    parsed = parse_rules(t.forms, rules)
    idx, cats = _answers(t, items, responses)
    _check_enemies(t, parsed, [int(j) for j in idx])
    return _step(t, parsed, idx, cats)


# ----------------------------------------------------------------- session

_FORMAT = "korvane_irt.CATSession"
_VERSION = 1


def _float_out(x: float) -> Any:
    return x if math.isfinite(x) else repr(x)


def _same_number(saved: float, computed: float) -> bool:
    """A saved estimate or SE equals the recomputed one (to the last bits, or both inf or NaN)."""
    if math.isnan(saved) or math.isnan(computed):
        return math.isnan(saved) and math.isnan(computed)
    if math.isinf(saved) or math.isinf(computed):
        return saved == computed
    return abs(saved - computed) <= 1e-12 * max(1.0, abs(computed))


def _float_in(x: Any) -> float:
    if isinstance(x, str) and x in ("inf", "-inf", "nan"):
        return float(x)
    if isinstance(x, bool) or not isinstance(x, (int, float)):
        raise ParameterError(f"the session JSON holds {shown(x)} where a number belongs")
    try:
        return float(x)
    except OverflowError:
        raise ParameterError("the session JSON holds an integer too large for a number of the session") from None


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
        tables = _tables(model)
        self._setup(model, tables, parse_rules(tables.forms, rules))

    def _setup(self, model: Any, tables: _Tables, rules: CatRules) -> None:
        self._t = tables
        self._rules = rules
        self._model = model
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
        return self._rules.as_dict(self._t.bank.item_names)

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
            The test has stopped (a stopping rule is met), an unknown item,
            an item already answered, an enemy of an item answered, or a
            code the item does not have.  The session is left unchanged.
        """
        step = self.next()
        if step.stop:
            raise ResponseError(f"the test has stopped ({step.reason}); it takes no more answers")
        j = _item_index(self._t, item)
        if j in self._items:
            raise ResponseError(f"item {self._t.bank.item_names[j]} is already answered; an item is given once "
                                "per test")
        _check_enemies(self._t, self._rules, self._items + [j])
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
            "rules": {k: (_float_out(v) if isinstance(v, float) else v) for k, v in self._rules.as_dict(self._t.bank.item_names).items()},
            "administered": list(self._items),
            "responses": self.responses,
            "theta_history": [_float_out(x) for x in self._theta],
            "se_history": [_float_out(x) for x in self._se],
        }
        return json.dumps(state, allow_nan=False)

    @classmethod
    def from_json(cls, text: str, model: Any) -> "CATSession":
        """Restore a session saved by :meth:`to_json` on the same model.

        What is restored is checked, not trusted: the rules are parsed as
        for a new session and must carry the integer seed the session drew
        (the draws of the next steps come from it); the answers are given
        again one by one, as :meth:`answer` takes them (no answer after a
        stopping rule is met, no two items of one enemy group, only the
        items' own codes); and the estimates and SEs are computed again
        from the answers and must equal the saved histories.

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
            Text that is not a saved session, a model whose items differ
            from the session's, rules that are not valid (an unknown rule, a
            missing or non-integer seed), answers the session would not have
            taken, or histories that are not the ones of the answers.
        """
        try:
            state = json.loads(text)
        except (TypeError, ValueError, RecursionError) as exc:
            raise ParameterError(f"not a saved CATSession (not JSON: {exc})") from None
        if not isinstance(state, dict) or state.get("format") != _FORMAT:
            raise ParameterError("not a saved CATSession (the JSON has no 'format': 'korvane_irt.CATSession')")
        if state.get("version") != _VERSION:
            raise ParameterError(f"the saved CATSession has version {shown(state.get('version'))}; this korvane_irt "
                                 f"reads version {_VERSION}")
        keys = ("bank", "rules", "administered", "responses", "theta_history", "se_history")
        missing = [k for k in keys if k not in state]
        if missing:
            raise ParameterError(f"the saved CATSession lacks {', '.join(missing)}")
        rules = state["rules"]
        if not isinstance(rules, dict):
            raise ParameterError("the saved CATSession's 'rules' is not an object")
        seed = rules.get("seed")
        if isinstance(seed, bool) or not isinstance(seed, int):
            raise ParameterError(f"the saved CATSession's rules hold seed {shown(seed)}; a saved session keeps the "
                                 "integer seed it drew, which its next draws come from")
        rules = {k: (_float_in(v) if isinstance(v, str) and v in ("inf", "-inf", "nan") else v)
                 for k, v in rules.items()}
        tables = _tables(model)
        if state["bank"] != tables.fingerprint:
            raise ParameterError("the saved CATSession was run on another model (its item names, categories "
                                 "or parameters differ); restore it with the model it was run on")
        session = cls.__new__(cls)
        session._setup(model, tables, rules_from_dict(tables.forms, rules))
        for what in ("administered", "responses", "theta_history", "se_history"):
            if not isinstance(state[what], list):
                raise ParameterError(f"the saved CATSession's {what!r} is not a list")
        items, responses = state["administered"], state["responses"]
        if len(items) != len(responses):
            raise ParameterError(f"the saved CATSession has {len(items)} items but {len(responses)} responses")
        theta = [_float_in(x) for x in state["theta_history"]]
        se = [_float_in(x) for x in state["se_history"]]
        if not len(theta) == len(se) == len(items):
            raise ParameterError("the saved CATSession's histories and answers differ in length")
        for n, (item, response) in enumerate(zip(items, responses)):
            if isinstance(item, bool) or not isinstance(item, int):
                raise ParameterError(f"the saved CATSession's answer {n + 1} names item {shown(item)}; items are "
                                     "saved by position")
            try:
                session.answer(item, response)
            except ResponseError as exc:
                raise ParameterError(f"the saved CATSession's answer {n + 1} would not have been taken: "
                                     f"{exc}") from None
        for name, saved, computed in (("theta_history", theta, session._theta), ("se_history", se, session._se)):
            for n, (a, b) in enumerate(zip(saved, computed)):
                if not _same_number(a, b):
                    raise ParameterError(f"the saved CATSession's {name} holds {shown(a)} after answer {n + 1}, "
                                         f"where its answers give {shown(b)}; the histories are not the answers' own")
        return session

    def __repr__(self) -> str:
        r = self._rules
        last = f", theta={self._theta[-1]:.4f}, se={self._se[-1]:.4f}" if self._theta else ""
        return (f"CATSession({r.selection}/{r.estimator}, {len(self._items)} of {self._t.n_items} items "
                f"answered{last})")
