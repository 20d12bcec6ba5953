"""An item bank from known parameters of any family (``IRTModel.from_parameters(model=...)``)."""

from __future__ import annotations

from typing import Any, Sequence

import numpy as np

from ._bank import ItemBank
from ._checks import as_numbers
from .errors import ParameterError
from .families import Family, get_family

__all__ = ["bank_from_parameters"]


def _categories_for(fam: Family, n_params: int, name: str) -> int:
    for k in range(fam.min_categories, min(fam.max_categories, 200) + 1):
        if fam.n_params(k) == n_params:
            return k
    raise ParameterError(f"item {name}: {n_params} parameters do not fit the {fam.name!r} model")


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

    n = _count(parameters) or _count(difficulty) or _count(discrimination)
    if not n:
        raise ParameterError("give the items' parameters: difficulty (thresholds) or parameters, one per item")
    names = tuple(str(s) for s in item_names) if item_names is not None else tuple(f"item{j + 1}" for j in range(n))
    if len(names) != n:
        raise ParameterError(f"{len(names)} item names were given for {n} items")
    families = resolve_families(model if model is not None else "2pl", names)
    params: list[np.ndarray] = []
    n_cat: list[int] = []
    for j, (name, fam_name) in enumerate(zip(names, families)):
        fam = get_family(fam_name)
        if parameters is not None:
            vec = as_numbers(parameters[j], f"the parameters of item {name}").ravel()
            k = _categories_for(fam, vec.size, name)
        else:
            if difficulty is None:
                raise ParameterError(f"item {name}: give its thresholds in difficulty (or all items' parameters)")
            bj = np.atleast_1d(as_numbers(difficulty[j], f"the difficulty of item {name}")).ravel()
            k = bj.size + 1
            values: dict[str, np.ndarray] = {}
            if discrimination is not None:
                values["a"] = np.array([float(np.asarray(discrimination, dtype=np.float64).ravel()[j])])
            if k == 2 and fam.max_categories == 2:
                values["b"] = bj
            for i, v in enumerate(bj):
                values[f"b{i + 1}"] = np.array([v])
            if guessing is not None:
                values["c"] = np.array([float(np.asarray(guessing, dtype=np.float64).ravel()[j])])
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
            try:
                codes = tuple(int(c) for c in cats)
            except (TypeError, ValueError):
                raise ParameterError(f"item {names[j]}: categories must be integer codes, not {cats!r}") from None
            if len(codes) != n_cat[j] or any(b - a != 1 for a, b in zip(codes, codes[1:])):
                raise ParameterError(f"item {names[j]}: categories must be {n_cat[j]} consecutive integer codes")
            labels.append(codes)
    else:
        labels = [tuple(range(k)) for k in n_cat]
    return ItemBank(tuple(families), tuple(n_cat), tuple(params), names, tuple(labels))
