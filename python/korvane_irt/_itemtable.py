"""The item table, parameter listing and text summary of a model of any mix of families."""

from __future__ import annotations

from typing import Any

import numpy as np

from ._bank import ItemBank
from ._estimate_checks import _is_location
from ._tables import make_table
from .families import get_family

__all__ = ["irt_rows", "items_columns", "parameters_columns", "summary_text"]


def irt_rows(bank: ItemBank) -> list[tuple[tuple[str, ...], np.ndarray]]:
    """Per item, the names and values of its IRT-form parameters."""
    out: list[tuple[tuple[str, ...], np.ndarray]] = [((), np.empty(0))] * bank.n_items
    for g in bank.groups:
        form = g.family.to_irt(bank.group_params(g), g.n_cat)
        for row, j in enumerate(g.items):
            out[int(j)] = (form.names, form.values[row])
    return out


def _b_names(names: tuple[str, ...]) -> list[str]:
    return [n for n in names if _is_location(n)]


def items_columns(bank: ItemBank, se_irt: tuple[np.ndarray, ...] | None) -> dict[str, Any]:
    """Columns of the item table: model, categories, a, b (or b1..bK), c, each value followed by its SE.

    An item's thresholds fill b1, b2, ... in order; a dichotomous item's b is
    b1 when other items have several thresholds.  NaN where a parameter does
    not apply (the nominal model has no b; c only for the 3PL).
    """
    rows = irt_rows(bank)
    n_b = max([len(_b_names(names)) for names, _ in rows] + [0])
    single = n_b <= 1
    cols: dict[str, Any] = {"model": np.array(bank.families, dtype=object),
                            "categories": np.array(bank.n_categories, dtype=np.int64)}
    targets = ["a"] + (["b"] if single else [f"b{k}" for k in range(1, n_b + 1)]) + ["c"]
    values = {t: np.full(bank.n_items, np.nan) for t in targets}
    ses = {t: np.full(bank.n_items, np.nan) for t in targets}
    for j, (names, vals) in enumerate(rows):
        place = {"a": "a", "c": "c"}
        for k, bname in enumerate(_b_names(names)):
            place[bname] = "b" if single else f"b{k + 1}"
        for pos, nm in enumerate(names):
            if nm in place:
                values[place[nm]][j] = vals[pos]
                if se_irt is not None:
                    ses[place[nm]][j] = se_irt[j][pos]
    for t in targets:
        if t == "c" and "3pl" not in bank.families:
            continue
        cols[t] = values[t]
        cols[f"se_{t}"] = ses[t]
    return cols


def parameters_columns(bank: ItemBank, form: str, se_params: tuple[np.ndarray, ...] | None,
                       se_irt: tuple[np.ndarray, ...] | None) -> tuple[dict[str, Any], list[str]]:
    """Long listing: one row per item parameter, with item, parameter name, value and SE."""
    item: list[str] = []
    name: list[str] = []
    value: list[float] = []
    se: list[float] = []
    rows = irt_rows(bank) if form == "irt" else None
    for j in range(bank.n_items):
        if rows is not None:
            names, values = rows[j]
            ses = se_irt[j] if se_irt is not None else np.full(len(names), np.nan)
        else:
            fam_names = _param_names(bank, j)
            names, values = fam_names, bank.params[j]
            ses = se_params[j] if se_params is not None else np.full(len(names), np.nan)
        for n, v, s in zip(names, values, ses):
            item.append(bank.item_names[j])
            name.append(n)
            value.append(float(v))
            se.append(float(s))
    cols = {"item": np.array(item, dtype=object), "parameter": np.array(name, dtype=object),
            "value": np.array(value), "se": np.array(se)}
    return cols, [f"{i}:{n}" for i, n in zip(item, name)]


def _param_names(bank: ItemBank, j: int) -> tuple[str, ...]:
    from .families import get_family

    return get_family(bank.families[j]).param_names(bank.n_categories[j])


def summary_text(model: Any) -> str:
    """The text summary of a polytomous or mixed model."""
    bank: ItemBank = model.bank
    kinds = sorted(set(bank.families), key=bank.families.index)
    head = f"{model.kind} model ({', '.join(kinds)}), {bank.n_items} items, ability N(0, 1)"
    lines = [head]
    if model.loglik is not None:
        lines.append(f"persons {model.n_persons}   log-likelihood {model.loglik:.3f}   AIC {model.aic:.2f}   "
                     f"BIC {model.bic:.2f}   parameters {model.n_parameters}")
        lines.append(f"E-steps {model.n_iter}   converged {model.converged}   quadrature nodes {model.n_quadpts}"
                     + ("   equal slopes" if model.equal_slopes else ""))
    if getattr(model, "priors", None):
        lines.append(f"priors: {model.priors} (penalised fit)")
    if model.se_note:
        lines.append(f"standard errors not available: {model.se_note}")
    if "3pl" in bank.families:
        # the 3PL items of a mixed model are fitted under their family's Beta prior on c
        fam = get_family("3pl")
        shapes = (getattr(fam, "alpha", None), getattr(fam, "beta", None))
        if None not in shapes:
            lines.append(f"3PL items: MAP under Beta({shapes[0]:g}, {shapes[1]:g}) on c; SEs include the prior")
    cols = items_columns(bank, model.se_irt)
    width = max(8, max(len(s) for s in bank.item_names))
    value_cols = [c for c in cols if c not in ("model", "categories") and not c.startswith("se_")]
    header = f"{'item':<{width}} {'model':<8} {'K':>2}" + "".join(
        f" {c:>8} {'se_' + c:>8}" for c in value_cols)
    lines.append(header)
    for j, item in enumerate(bank.item_names):
        row = f"{item:<{width}} {bank.families[j]:<8} {bank.n_categories[j]:>2}"
        for c in value_cols:
            v, s = cols[c][j], cols[f"se_{c}"][j]
            row += f" {'' if np.isnan(v) else format(v, '.4f'):>8} {'' if np.isnan(s) else format(s, '.4f'):>8}"
        flags = getattr(model, "flags", None)
        if flags is not None and flags[j]:
            row += f"  flagged: {flags[j]}"
        lines.append(row)
    lines.extend(f"warning: {w}" for w in getattr(model, "warnings", ()))
    return "\n".join(lines)


def make_items_table(bank: ItemBank, se_irt: tuple[np.ndarray, ...] | None,
                     flags: tuple[str, ...] | None = None) -> Any:
    cols = items_columns(bank, se_irt)
    if flags is not None:
        cols["flag"] = np.asarray(flags, dtype=str)
    return make_table(cols, index=bank.item_names, index_name="item")
