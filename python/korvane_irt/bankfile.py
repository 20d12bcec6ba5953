"""Saved item banks: the JSON file written by :meth:`IRTModel.save` and read by :func:`load_model`.

The file is one JSON object (UTF-8).  Floats are written by ``repr``, which
reads back to the same bits; NaN and infinities, which JSON lacks, are the
strings ``"nan"``, ``"inf"`` and ``"-inf"``.  Fields:

``format``
    Always ``"korvane-irt-model"``.
``format_version``
    An integer, 1 for this layout.  A file of a newer version is refused
    with a message naming both versions; older versions stay readable.
``package_version``
    The korvane_irt version that wrote the file (information only).
``kind``
    ``"1pl"``, ``"2pl"``, ``"3pl"``, a family name or ``"mixed"``.
``items``
    One object per item, in order: ``name``; ``model`` (the family, see
    :func:`korvane_irt.families.family_names`); ``categories``, the original
    response codes of the categories, lowest first; ``parameters``, the
    slope-intercept parameters in the family's order; ``se``, their standard
    errors or null; ``se_irt``, the standard errors of the IRT form or null.
``dichotomous``
    For ``1pl``/``2pl``/``3pl`` models: ``discrimination``, ``difficulty``,
    ``guessing`` and their ``se_*`` lists (or null), which restore the model
    exactly; null otherwise.
``covariance``
    null, or ``{"names": [...], "matrix": [[...], ...]}``: the covariance of
    the reported (IRT-form) parameters.
``fit``
    null for a model built from known parameters, or ``loglik``, ``aic``,
    ``bic``, ``n_iter``, ``converged``, ``n_persons``, ``n_parameters``,
    ``n_quadpts``, ``equal_slopes``, ``guessing_prior`` (null or two
    numbers), ``se_note`` (null or why SEs are missing), ``warnings`` (the
    fit's warnings about runaway estimates, a list of sentences), ``flags``
    (null or one string per item: the rules that flagged it, "" when none)
    and ``priors`` (null or the description of a penalised fit's priors).

Reading checks every field before building anything, so a file is loaded
whole or not at all (:class:`~korvane_irt.errors.ModelFileError`).
"""

from __future__ import annotations

import json
import math
import os
from typing import Any

import numpy as np

from .errors import InputTypeError, ModelFileError, ParameterError

__all__ = ["save_model", "load_model", "FORMAT_VERSION"]

FORMAT = "korvane-irt-model"
FORMAT_VERSION = 1


def _num(x: float) -> Any:
    x = float(x)
    if math.isnan(x):
        return "nan"
    if math.isinf(x):
        return "inf" if x > 0 else "-inf"
    return x


def _nums(v: Any) -> Any:
    if v is None:
        return None
    arr = np.asarray(v, dtype=np.float64)
    if arr.ndim == 0:
        return _num(arr)
    return [_nums(x) for x in arr] if arr.ndim > 1 else [_num(x) for x in arr]


def _model_dict(model: Any) -> dict[str, Any]:
    from . import __version__

    bank = model._as_bank()
    se_p = model.se_params
    se_i = model.se_irt
    if model.bank is None:
        se_p, se_i = model._dichotomous_ses(bank)
    items = []
    for j in range(bank.n_items):
        items.append({
            "name": bank.item_names[j],
            "model": bank.families[j],
            "categories": [int(c) for c in bank.labels[j]],
            "parameters": _nums(bank.params[j]),
            "se": None if se_p is None else _nums(se_p[j]),
            "se_irt": None if se_i is None else _nums(se_i[j]),
        })
    dich = None
    if model.bank is None:
        dich = {k: _nums(getattr(model, k)) for k in (
            "discrimination", "difficulty", "guessing", "se_discrimination", "se_difficulty", "se_guessing")}
    cov = None
    if model.covariance is not None:
        cov = {"names": list(model.parameter_names or ()), "matrix": _nums(model.covariance)}
    fit = None
    if model.loglik is not None:
        fit = {"loglik": _num(model.loglik), "aic": _num(model.aic), "bic": _num(model.bic),
               "n_iter": model.n_iter, "converged": bool(model.converged), "n_persons": model.n_persons,
               "n_parameters": model.n_parameters, "n_quadpts": model.n_quadpts,
               "equal_slopes": bool(model.equal_slopes),
               "guessing_prior": None if model.guessing_prior is None else _nums(model.guessing_prior),
               "se_note": model.se_note, "warnings": list(model.warnings),
               "flags": None if model.flags is None else list(model.flags), "priors": model.priors}
    return {"format": FORMAT, "format_version": FORMAT_VERSION, "package_version": __version__,
            "kind": model.kind, "items": items, "dichotomous": dich, "covariance": cov, "fit": fit}


def save_model(model: Any, path: Any) -> None:
    """Write ``model`` to ``path`` (see the module docstring for the format).

    The file is written to a temporary name beside ``path`` and renamed, so an
    interrupted save never leaves a truncated bank under the real name.
    """
    target = _file_name(path)
    text = json.dumps(_model_dict(model), indent=1, allow_nan=False)
    tmp = f"{target}.tmp{os.getpid()}"
    try:
        with open(tmp, "w", encoding="utf-8") as fh:
            fh.write(text)
            fh.write("\n")
        os.replace(tmp, target)
    except OSError as exc:
        if os.path.exists(tmp):
            os.remove(tmp)
        raise ParameterError(f"cannot write the model to {target}: {exc.strerror or exc}; check that the "
                             "directory exists and is writable") from exc


def _file_name(path: Any) -> str:
    """``path`` as a file name, or an InputTypeError for anything that is not one."""
    if not isinstance(path, (str, os.PathLike)):
        raise InputTypeError(f"path must be a file name (str or pathlib.Path), not {type(path).__name__}")
    name = os.fspath(path)
    if isinstance(name, bytes):
        name = os.fsdecode(name)
    return name


# ---------------------------------------------------------------- reading


class _Reader:
    """Checks a field at a time, naming where the file is wrong."""

    def __init__(self, path: str) -> None:
        self.path = path

    def fail(self, what: str) -> ModelFileError:
        return ModelFileError(f"{self.path}: {what}")

    def get(self, obj: dict[str, Any], key: str, where: str) -> Any:
        if not isinstance(obj, dict) or key not in obj:
            raise self.fail(f"the field {where}{key!r} is missing")
        return obj[key]

    def number(self, v: Any, where: str) -> float:
        if isinstance(v, bool):
            raise self.fail(f"{where} must be a number, not {v!r}")
        if isinstance(v, (int, float)):
            return float(v)
        if v in ("nan", "inf", "-inf"):
            return float(v)
        raise self.fail(f"{where} must be a number, not {v!r}")

    def numbers(self, v: Any, where: str, length: int | None = None) -> np.ndarray:
        if not isinstance(v, list):
            raise self.fail(f"{where} must be a list of numbers")
        out = np.array([self.number(x, f"{where}[{i}]") for i, x in enumerate(v)], dtype=np.float64)
        if length is not None and out.size != length:
            raise self.fail(f"{where} has {out.size} numbers, expected {length}")
        return out

    def optional_numbers(self, v: Any, where: str, length: int | None = None) -> np.ndarray | None:
        return None if v is None else self.numbers(v, where, length)

    def integer(self, v: Any, where: str) -> int:
        if isinstance(v, bool) or not isinstance(v, int):
            raise self.fail(f"{where} must be an integer, not {v!r}")
        return v


def _read_items(rd: _Reader, raw_items: Any) -> dict[str, list[Any]]:
    """Every item's family, codes, parameters and SEs, checked field by field."""
    from .families import get_family

    if not isinstance(raw_items, list) or not raw_items:
        raise rd.fail("items must be a non-empty list")
    out: dict[str, list[Any]] = {"families": [], "labels": [], "params": [], "names": [], "se_p": [], "se_i": []}
    for j, it in enumerate(raw_items):
        where = f"items[{j}]."
        name = rd.get(it, "name", where)
        if not isinstance(name, str):
            raise rd.fail(f"{where}name must be a string")
        fam_name = rd.get(it, "model", where)
        try:
            fam = get_family(str(fam_name))
        except KeyError:
            raise rd.fail(f"{where}model {fam_name!r} is not a known item family") from None
        cats = rd.get(it, "categories", where)
        if not isinstance(cats, list) or len(cats) < 2:
            raise rd.fail(f"{where}categories must list at least two response codes")
        codes = tuple(rd.integer(c, f"{where}categories[{i}]") for i, c in enumerate(cats))
        if any(b - a != 1 for a, b in zip(codes, codes[1:])):
            raise rd.fail(f"{where}categories must be consecutive integer codes, not {list(codes)}")
        k = len(codes)
        if not fam.min_categories <= k <= fam.max_categories:
            raise rd.fail(f"{where}: the model {fam.name!r} does not take {k} categories")
        p = fam.n_params(k)
        out["params"].append(rd.numbers(rd.get(it, "parameters", where), f"{where}parameters", p))
        out["se_p"].append(rd.optional_numbers(it.get("se"), f"{where}se", p))
        out["se_i"].append(rd.optional_numbers(it.get("se_irt"), f"{where}se_irt"))
        out["families"].append(fam.name)
        out["labels"].append(codes)
        out["names"].append(name)
    if len(set(out["names"])) != len(out["names"]):
        raise rd.fail("item names must be unique")
    return out


def _read_fit(rd: _Reader, fit: Any) -> dict[str, Any]:
    """The fit information, or nothing for a model built from known parameters."""
    if fit is None:
        return {}
    fields: dict[str, Any] = dict(
        loglik=rd.number(rd.get(fit, "loglik", "fit."), "fit.loglik"),
        aic=rd.number(rd.get(fit, "aic", "fit."), "fit.aic"),
        bic=rd.number(rd.get(fit, "bic", "fit."), "fit.bic"),
        n_iter=rd.integer(rd.get(fit, "n_iter", "fit."), "fit.n_iter"),
        converged=bool(rd.get(fit, "converged", "fit.")),
        n_persons=rd.integer(rd.get(fit, "n_persons", "fit."), "fit.n_persons"),
        n_parameters=rd.integer(rd.get(fit, "n_parameters", "fit."), "fit.n_parameters"),
        n_quadpts=rd.integer(rd.get(fit, "n_quadpts", "fit."), "fit.n_quadpts"),
        equal_slopes=bool(fit.get("equal_slopes", False)),
        se_note=fit.get("se_note"),
        warnings=_strings(rd, fit.get("warnings", []), "fit.warnings"),
        priors=fit.get("priors"),
    )
    flags = fit.get("flags")
    if flags is not None:
        fields["flags"] = _strings(rd, flags, "fit.flags")
    gp = fit.get("guessing_prior")
    fields["guessing_prior"] = None if gp is None else tuple(float(v) for v in rd.numbers(gp, "fit.guessing_prior", 2))
    return fields


def _strings(rd: _Reader, value: Any, where: str) -> tuple[str, ...]:
    if not isinstance(value, list) or not all(isinstance(v, str) for v in value):
        raise rd.fail(f"{where} must be a list of strings")
    return tuple(value)


def _read_covariance(rd: _Reader, cov: Any) -> dict[str, Any]:
    if cov is None:
        return {}
    cnames = rd.get(cov, "names", "covariance.")
    if not isinstance(cnames, list) or not all(isinstance(s, str) for s in cnames):
        raise rd.fail("covariance.names must be a list of strings")
    rows = rd.get(cov, "matrix", "covariance.")
    if not isinstance(rows, list) or len(rows) != len(cnames):
        raise rd.fail(f"covariance.matrix must have {len(cnames)} rows")
    matrix = np.array([rd.numbers(r, f"covariance.matrix[{i}]", len(cnames)) for i, r in enumerate(rows)])
    return {"covariance": matrix.reshape(len(cnames), len(cnames)), "parameter_names": tuple(cnames)}


def _read_document(target: str) -> tuple[_Reader, dict[str, Any]]:
    """The parsed file with its format checked: readable, complete JSON, our format, not newer."""
    rd = _Reader(target)
    try:
        with open(target, encoding="utf-8") as fh:
            text = fh.read()
    except OSError as exc:
        raise ModelFileError(f"cannot read the model file {target}: {exc.strerror or exc}") from exc
    except UnicodeDecodeError as exc:
        raise ModelFileError(f"{target} is not a text (JSON) model file: it holds bytes that are not UTF-8") from exc
    try:
        doc = json.loads(text)
    except ValueError as exc:
        raise ModelFileError(f"{target} is not a complete JSON model file ({exc}); it may be truncated") from exc
    if not isinstance(doc, dict) or doc.get("format") != FORMAT:
        raise rd.fail(f"not a korvane_irt model file (its 'format' field is not {FORMAT!r})")
    version = rd.integer(rd.get(doc, "format_version", ""), "format_version")
    if version > FORMAT_VERSION:
        raise rd.fail(f"format version {version} is newer than this korvane_irt reads ({FORMAT_VERSION}); "
                      "upgrade korvane_irt")
    if version < 1:
        raise rd.fail(f"format version {version} is not valid")
    if not isinstance(rd.get(doc, "kind", ""), str):
        raise rd.fail("kind must be a string")
    return rd, doc


def load_model(path: Any) -> Any:
    """Read a model written by :meth:`IRTModel.save`.

    Parameters
    ----------
    path : str or os.PathLike
        The JSON file.

    Returns
    -------
    IRTModel
        The same model, every float the same bits.

    Raises
    ------
    ModelFileError
        The file is missing or unreadable, not JSON (for instance truncated),
        of a newer format version, or has a missing or wrong field.  Nothing
        is returned half-built.
    """
    from ._bank import ItemBank
    from ._model import IRTModel, general_model

    rd, doc = _read_document(_file_name(path))
    kind = doc["kind"]
    items = _read_items(rd, rd.get(doc, "items", ""))
    names, n = items["names"], len(items["names"])
    fields = {**_read_fit(rd, doc.get("fit")), **_read_covariance(rd, doc.get("covariance"))}
    dich = doc.get("dichotomous")
    if kind in ("1pl", "2pl", "3pl") and dich is not None:
        vectors = {k: rd.numbers(rd.get(dich, k, "dichotomous."), f"dichotomous.{k}", n)
                   for k in ("discrimination", "difficulty", "guessing")}
        ses = {k: rd.optional_numbers(dich.get(k), f"dichotomous.{k}", n)
               for k in ("se_discrimination", "se_difficulty", "se_guessing")}
        return IRTModel(kind=kind, item_names=tuple(names), **vectors, **ses, **fields)
    bank = ItemBank(tuple(items["families"]), tuple(len(c) for c in items["labels"]), tuple(items["params"]),
                    tuple(names), tuple(items["labels"]))
    for g in bank.groups:
        ok = g.family.valid(bank.group_params(g), g.n_cat)
        if not np.all(ok):
            bad = names[int(g.items[np.flatnonzero(~ok)[0]])]
            raise rd.fail(f"the parameters of item {bad} are outside the {g.family.name!r} model's domain")
    se_p = tuple(items["se_p"]) if all(v is not None for v in items["se_p"]) else None
    se_i = tuple(items["se_i"]) if all(v is not None for v in items["se_i"]) else None
    return general_model(bank, kind=kind, se_params=se_p, se_irt=se_i, **fields)
