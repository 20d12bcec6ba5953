"""An item bank from known parameters of any family (``IRTModel.from_parameters(model=...)``).

Every value is checked before the bank is built: parameters are numbers
(one flat vector per item, inside the family's domain), slopes, thresholds
and asymptotes come one per item, response codes are consecutive integers
from 0 to 2**31 - 1 (negative codes mean "missing" in response data), and
item names are unique.
"""

from __future__ import annotations

from typing import Any, Sequence

import numpy as np

from ._bank import ItemBank
from ._checks import as_numbers
from .errors import InputTypeError, ParameterError
from .families import Family, get_family

__all__ = ["bank_from_parameters"]

# Response codes are int32 in the response matrices; negative ones mean "missing".
_MAX_CODE = 2**31 - 1


def _categories_for(fam: Family, n_params: int, name: str) -> int:
    for k in range(fam.min_categories, fam.max_categories + 1):
        if fam.n_params(k) == n_params:
            return k
    raise ParameterError(f"item {name}: {n_params} parameters do not fit the {fam.name!r} model with "
                         f"{fam.min_categories} to {fam.max_categories} categories")


def _per_item(value: Any, n: int, name: str) -> np.ndarray | None:
    """One number per item (slopes, asymptotes) as float64, or a ParameterError naming ``name``."""
    if value is None:
        return None
    arr = as_numbers(value, name).ravel()
    if arr.size != n:
        raise ParameterError(f"{name} has {arr.size} values for {n} items; give one per item")
    return arr


def _code(value: Any, item: str) -> int:
    """A response code: an integer (or a whole float) from 0 to 2**31 - 1."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise ParameterError(f"item {item}: categories must be integer codes, not {value!r}")
    if isinstance(value, (float, np.floating)) and not (np.isfinite(value) and float(value).is_integer()):
        raise ParameterError(f"item {item}: categories must be integer codes, not {value!r}")
    code = int(value)
    if not 0 <= code <= _MAX_CODE:
        raise ParameterError(f"item {item}: the response code {code:,} is outside 0 to {_MAX_CODE:,} (negative "
                             "codes mean 'missing'; larger ones do not fit the response matrix)")
    return code


def _names(item_names: Any, n: int) -> tuple[str, ...]:
    if item_names is None:
        return tuple(f"item{j + 1}" for j in range(n))
    if isinstance(item_names, (str, bytes)):
        raise InputTypeError(f"item_names must be a sequence of names, one per item, not the single string "
                             f"{item_names!r}")
    names = tuple(str(s) for s in item_names)
    if len(names) != n:
        raise ParameterError(f"{len(names)} item names were given for {n} items")
    seen: set[str] = set()
    for name in names:
        if name in seen:
            raise ParameterError(f"item names must be unique; {name!r} is given twice")
        seen.add(name)
    return names


def _count(value: Any) -> int | None:
    if value is None:
        return None
    try:
        return len(value)
    except TypeError:
        return None


def bank_from_parameters(model: Any, discrimination: Any, difficulty: Any, guessing: Any,
                         parameters: Sequence[Any] | None, item_names: Sequence[str] | None,
                         categories: Sequence[Sequence[int]] | None) -> ItemBank:
    """Items of any family from IRT-form values or slope-intercept vectors; every value checked."""
    from ._general import resolve_families

    if parameters is not None and (isinstance(parameters, (dict, str, bytes)) or _count(parameters) is None):
        raise InputTypeError(f"parameters must be a list with one sequence of numbers per item, not "
                             f"{type(parameters).__name__}")
    n = _count(parameters) or _count(difficulty) or _count(discrimination)
    if not n:
        raise ParameterError("give the items' parameters: difficulty (thresholds) or parameters, one per item")
    names = _names(item_names, n)
    if difficulty is not None and parameters is None and _count(difficulty) != n:
        raise ParameterError(f"difficulty has {_count(difficulty)} entries for {n} items; give one per item")
    slopes = _per_item(discrimination, n, "discrimination")
    asymptotes = _per_item(guessing, n, "guessing")
    families = resolve_families(model if model is not None else "2pl", names)
    params: list[np.ndarray] = []
    n_cat: list[int] = []
    for j, (name, fam_name) in enumerate(zip(names, families)):
        fam = get_family(fam_name)
        if parameters is not None:
            vec = as_numbers(parameters[j], f"the parameters of item {name}")
            if vec.ndim != 1:
                raise ParameterError(f"item {name}: the parameters must be one flat sequence of numbers, not an "
                                     f"array of shape {vec.shape}")
            k = _categories_for(fam, vec.size, name)
        else:
            if difficulty is None:
                raise ParameterError(f"item {name}: give its thresholds in difficulty (or all items' parameters)")
            bj = np.atleast_1d(as_numbers(difficulty[j], f"the difficulty of item {name}"))
            if bj.ndim != 1:
                raise ParameterError(f"item {name}: the thresholds must be one number or one flat sequence, not "
                                     f"an array of shape {bj.shape}")
            k = bj.size + 1
            values: dict[str, np.ndarray] = {}
            if slopes is not None:
                values["a"] = slopes[j:j + 1]
            if k == 2 and fam.max_categories == 2:
                values["b"] = bj
            for i, v in enumerate(bj):
                values[f"b{i + 1}"] = np.array([v])
            if asymptotes is not None:
                values["c"] = asymptotes[j:j + 1]
            try:
                vec = np.asarray(fam.from_irt(values, k), dtype=np.float64).reshape(-1)
            except (KeyError, ValueError, IndexError) as exc:
                raise ParameterError(f"item {name}: the {fam.name!r} model needs other parameters ({exc})") from None
        if not fam.min_categories <= k <= fam.max_categories:
            raise ParameterError(f"item {name}: the {fam.name!r} model does not take {k} categories")
        if not np.all(np.isfinite(vec)):
            raise ParameterError(f"item {name}: parameters must be finite numbers")
        if not bool(fam.valid(vec[None, :], k)[0]):
            raise ParameterError(f"item {name}: the parameters are outside the {fam.name!r} model's domain "
                                 "(graded thresholds must increase)")
        params.append(vec)
        n_cat.append(k)
    if categories is not None:
        if len(categories) != n:
            raise ParameterError(f"categories lists {len(categories)} items for {n}")
        labels = []
        for j, cats in enumerate(categories):
            if isinstance(cats, (str, bytes)) or _count(cats) is None:
                raise ParameterError(f"item {names[j]}: categories must be integer codes, not {cats!r}")
            codes = tuple(_code(c, names[j]) for c in cats)
            if len(codes) != n_cat[j] or any(b - a != 1 for a, b in zip(codes, codes[1:])):
                raise ParameterError(f"item {names[j]}: categories must be {n_cat[j]} consecutive integer codes")
            labels.append(codes)
    else:
        labels = [tuple(range(k)) for k in n_cat]
    return ItemBank(tuple(families), tuple(n_cat), tuple(params), names, tuple(labels))
