"""The Rasch parameterisation of a common-slope fit: slope 1, ability N(0, sigma^2), locations in logits.

A 1PL, partial credit or rating scale fit with one slope a common to every
item and ability N(0, 1) is the same model as the Rasch model with slope 1
and ability N(0, sigma^2): with theta_R = a theta every category score
a k theta + c_k becomes k theta_R + c_k.  So the Rasch form is not fitted
again; the common-slope fit is re-expressed:

* sigma = a, the ability SD in logits;
* every IRT-form location or threshold b_k becomes b_k^R = a b_k;
* the slope-intercept intercepts of the 1PL and PCM (d, c_k) do not change;
  those of the rating scale model (loc, tau_k, in IRT form) are multiplied by a;
* log-likelihood, AIC, BIC, iterations, flags: those of the fit, bit for bit.

The covariance of (sigma, b^R) is the delta method T C T' from the
covariance C of the fit's IRT-form parameters (a, b), with dsigma/da = 1,
db^R_k/da = b_k and db^R_k/db_k = a.
"""

from __future__ import annotations

import dataclasses
from typing import TYPE_CHECKING, Any

import numpy as np

from ._bank import ItemBank
from ._estimate_checks import _is_location
from .errors import ParameterError

if TYPE_CHECKING:
    from ._model import IRTModel

__all__ = ["RASCH_FAMILIES", "rasch_families", "to_rasch", "standard_of", "disordered", "check_scale",
           "check_rasch_model"]

# the families with one slope whose Rasch form is slope 1
RASCH_FAMILIES = ("1pl", "pcm", "rsm")


def rasch_families(families: tuple[str, ...]) -> None:
    """Refuse item families that have no Rasch form (their own slopes, guessing, nominal scoring)."""
    other = sorted(set(f for f in families if f not in RASCH_FAMILIES))
    if other:
        raise ParameterError(
            f"the Rasch parameterisation needs one common slope: its items are 1PL (0/1 items), partial credit "
            f"('pcm') or rating scale ('rsm') items, not {', '.join(repr(f) for f in other)}; fit those with "
            "scale='normal'")


def _rasch_params(family: str, p: np.ndarray, a: float) -> np.ndarray:
    """One item's slope-intercept parameters with the ability rescaled by the slope a (slope 1 after)."""
    out = np.array(p, dtype=np.float64, copy=True)
    out[0] = 1.0
    if family == "rsm":
        out[1:] = a * p[1:]
    return out


def _standard_params(family: str, p: np.ndarray, sigma: float) -> np.ndarray:
    """The inverse of :func:`_rasch_params`: slope sigma, ability N(0, 1)."""
    out = np.array(p, dtype=np.float64, copy=True)
    out[0] = sigma
    if family == "rsm":
        out[1:] = p[1:] / sigma
    return out


def disordered(bank: ItemBank) -> np.ndarray:
    """Per item whether its thresholds b_1..b_{K-1} (IRT form) fail to increase: bool (n_items,)."""
    from ._itemtable import irt_rows

    out = np.zeros(bank.n_items, dtype=bool)
    for j, (names, values) in enumerate(irt_rows(bank)):
        b = np.array([v for n, v in zip(names, values) if _is_location(n)])
        out[j] = bool(b.size > 1 and np.any(np.diff(b) <= 0))
    return out


def _delta(values_a: np.ndarray, values_b: list[np.ndarray], cov: np.ndarray, a_rows: list[int],
           b_rows: list[list[int]]) -> np.ndarray:
    """Covariance of (sigma, b^R of every item) from the covariance of the fit's (a, b) parameters."""
    n_out = 1 + sum(len(r) for r in b_rows)
    T = np.zeros((n_out, cov.shape[0]))
    T[0, a_rows[0]] = 1.0
    row = 1
    for j, rows in enumerate(b_rows):
        for k, r in enumerate(rows):
            T[row, a_rows[j]] = values_b[j][k]
            T[row, r] = values_a[j]
            row += 1
    out: np.ndarray = T @ cov @ T.T
    return out


def to_rasch(model: "IRTModel") -> "IRTModel":
    """The Rasch form of a common-slope fit (see the module notes); every fit field is carried over."""
    from ._model import general_model

    if model.bank is None:
        a = float(model.discrimination[0])
        b = model.difficulty
        J = b.size
        cov = se_b = se_sigma = None
        names = None
        if model.covariance is not None:
            cov = _delta(np.full(J, a), [np.array([v]) for v in b], model.covariance, [0] * J,
                         [[1 + j] for j in range(J)])
            se = np.sqrt(np.where(np.diag(cov) >= 0, np.diag(cov), np.nan))
            se_sigma, se_b = float(se[0]), se[1:]
            names = ("sigma",) + tuple(f"b[{s}]" for s in model.item_names)
        return dataclasses.replace(
            model, kind="rasch", discrimination=np.ones(J), difficulty=a * b, guessing=np.zeros(J),
            se_discrimination=None if se_b is None else np.zeros(J), se_difficulty=se_b, se_guessing=None,
            covariance=cov, parameter_names=names, ability_sd=a, se_ability_sd=se_sigma, equal_slopes=True)
    bank = model.bank
    rasch_families(bank.families)
    slopes = np.array([p[0] for p in bank.params])
    a = float(slopes[0])
    if not np.all(slopes == a):
        raise ParameterError("the Rasch form needs one slope common to every item; fit with equal_slopes=True")
    params = tuple(_rasch_params(f, p, a) for f, p in zip(bank.families, bank.params))
    rbank = bank.with_params(params)
    fields = {f.name: getattr(model, f.name) for f in dataclasses.fields(model)
              if f.name not in ("kind", "discrimination", "difficulty", "guessing", "item_names", "bank",
                                "se_discrimination", "se_difficulty", "se_guessing", "se_irt", "se_params",
                                "covariance", "parameter_names", "ability_sd", "se_ability_sd", "equal_slopes")}
    se_irt = se_params = cov = names = None
    se_sigma = None
    if model.covariance is not None and model.parameter_names is not None:
        labels = list(model.parameter_names)
        a_rows: list[int] = []
        b_rows: list[list[int]] = []
        b_values: list[np.ndarray] = []
        out_names = ["sigma"]
        from ._itemtable import irt_rows

        for j, (inames, ivalues) in enumerate(irt_rows(bank)):
            item = bank.item_names[j]
            a_rows.append(labels.index(f"{item}:a"))
            bn = [n for n in inames if _is_location(n)]
            b_rows.append([labels.index(f"{item}:{n}") for n in bn])
            b_values.append(np.array([ivalues[list(inames).index(n)] for n in bn]))
            out_names.extend(f"{item}:{n}" for n in bn)
        cov = _delta(slopes, b_values, model.covariance, a_rows, b_rows)
        var = np.diag(cov)
        se_all = np.sqrt(np.where(var >= 0, var, np.nan))
        se_sigma = float(se_all[0])
        names = tuple(out_names)
        irt_list: list[np.ndarray] = []
        par_list: list[np.ndarray] = []
        pos = 1
        for j, fam in enumerate(bank.families):
            k = len(b_rows[j])
            irt_list.append(np.concatenate([[0.0], se_all[pos:pos + k]]))
            block = cov[pos:pos + k, pos:pos + k]
            if fam == "rsm":
                # loc = b_1 and tau_k = b_k - b_1 (tau_1 held at 0)
                tau = [np.sqrt(max(block[i, i] + block[0, 0] - 2.0 * block[0, i], 0.0)) for i in range(1, k)]
                par_list.append(np.array([0.0, se_all[pos], np.nan] + tau))
            elif fam == "pcm":
                # c_k = -(b_1 + ... + b_k)
                L = np.tril(np.ones((k, k)))
                v = np.diag(L @ block @ L.T)
                par_list.append(np.concatenate([[0.0], np.sqrt(np.maximum(v, 0.0))]))
            else:  # 1pl: d = -b
                par_list.append(np.array([0.0, se_all[pos]]))
            pos += k
        se_irt, se_params = tuple(irt_list), tuple(par_list)
    out = general_model(rbank, kind="rasch", se_irt=se_irt, se_params=se_params, covariance=cov,
                        parameter_names=names, ability_sd=a, se_ability_sd=se_sigma, equal_slopes=True, **fields)
    # the common slope is fixed at 1 in this form: no sampling variance
    if se_irt is not None:
        out = dataclasses.replace(out, se_discrimination=np.zeros(bank.n_items))
    return out


def standard_of(model: "IRTModel") -> "IRTModel":
    """The same model on the N(0, 1) ability scale: slope sigma, locations b^R / sigma (no standard errors)."""
    from ._model import IRTModel, general_model

    sigma = float(model.ability_sd)
    keep = {f.name: getattr(model, f.name) for f in dataclasses.fields(model)
            if f.name in ("item_names", "loglik", "aic", "bic", "n_iter", "converged", "n_persons", "n_parameters",
                          "n_quadpts", "warnings", "flags", "priors", "data_fingerprint")}
    if model.bank is None:
        J = model.n_items
        return IRTModel(kind="1pl", discrimination=np.full(J, sigma), difficulty=model.difficulty / sigma,
                        guessing=np.zeros(J), equal_slopes=True, **keep)
    bank = model.bank
    params = tuple(_standard_params(f, p, sigma) for f, p in zip(bank.families, bank.params))
    keep.pop("item_names")
    return general_model(bank.with_params(params), equal_slopes=True, **keep)


def check_scale(scale: Any) -> str:
    """"normal" or "rasch"."""
    s = str(scale).lower() if isinstance(scale, str) else ""
    if s not in ("normal", "rasch"):
        raise ParameterError(f"scale must be 'normal' (ability N(0, 1), slopes estimated) or 'rasch' (slope 1, "
                             f"ability N(0, sigma^2) with sigma estimated), not {scale!r}")
    return s


def check_rasch_model(model: Any) -> None:
    """Refuse, before fitting, a model argument with a family that has no Rasch form."""
    from .families import get_family

    names = (list(model.values()) if isinstance(model, dict) else list(model) if isinstance(model, (list, tuple))
             else [model])
    fams = []
    for m in names:
        try:
            fams.append(get_family(str(m)).name)
        except KeyError:
            raise ParameterError(f"unknown item model {m!r}") from None
    rasch_families(tuple(fams))
