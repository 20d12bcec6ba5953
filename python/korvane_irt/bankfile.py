"""Saved item banks: the JSON file written by :meth:`IRTModel.save` and read by :func:`load_model`.

The file is one JSON object (UTF-8).  Floats are written by ``repr``, which
reads back to the same bits; NaN and infinities, which JSON lacks, are the
strings ``"nan"``, ``"inf"`` and ``"-inf"`` (the bare words ``NaN`` and
``Infinity`` and numbers beyond the float range are refused).  Every field
below is required unless marked optional; a field the format does not have,
or a key given twice, is refused.  Fields:

``format``
    Always ``"korvane-irt-model"``.
``format_version``
    An integer: 2 for a model in the Rasch form, 1 for every other model
    (version 2 added the Rasch form, which a reader of version 1 must not
    take for a 1PL on the N(0, 1) scale).  A file of a newer version than
    the reader's ``FORMAT_VERSION`` is refused with a message naming both
    versions; older versions stay readable.
``package_version``
    The korvane_irt version that wrote the file (a string, information only).
``kind``
    ``"1pl"``, ``"2pl"``, ``"3pl"``, a family name (see
    :func:`korvane_irt.families.family_names`), ``"mixed"`` or ``"rasch"``.
    A family name means every item is of that family; ``"rasch"`` means
    1PL, partial credit or rating scale items with every slope 1 and
    locations in logits.
``data_fingerprint`` (optional)
    null, or a string identifying the data the model was fitted to.
``ability_sd``, ``se_ability_sd`` (the Rasch form only, where they are required)
    The SD of the ability distribution N(0, ability_sd^2) in logits (a
    positive number) and its standard error (null or non-negative).
``items``
    A list of 1 to ``MAX_ITEMS`` (100,000) objects, one per item, in order:

    - ``name``: a string, unique among the items;
    - ``model``: the item's family;
    - ``categories``: the original response codes of its categories, lowest
      first: consecutive integers from 0 to 2**31 - 1 (negative codes mean
      "missing" in response data), 2 up to the family's limit (50);
    - ``parameters``: the slope-intercept parameters in the family's order,
      inside the family's domain (finite; graded intercepts decreasing);
    - ``se``: null or their standard errors (one per parameter, each
      non-negative or ``"nan"``);
    - ``se_irt``: null or the standard errors of the IRT form (one per
      IRT-form parameter, as above).

    ``se`` and ``se_irt`` are null for every item or for none.
``dichotomous``
    For models fitted as one of ``1pl``/``2pl``/``3pl`` (``kind`` says which)
    or as the Rasch form of 0/1 items:
    ``discrimination``, ``difficulty`` and ``guessing`` (one finite number
    per item; the 1PL's slopes all equal, the Rasch form's all 1; c in
    [0, 1) for the 3PL and 0 otherwise) and ``se_discrimination``,
    ``se_difficulty``, ``se_guessing`` (null or one per item; ``se_guessing``
    null unless 3PL; ``se_discrimination`` 0 in the Rasch form).  They
    restore the model exactly; ``items`` must agree with them (``model`` the
    kind, 1pl for the Rasch form, ``categories`` [0, 1], ``parameters`` the
    slope-intercept form a, -a b (, logit c), ``se_irt`` the SEs of a, b (,
    c)).  null for every other model.
``covariance``
    null, or ``{"names": [...], "matrix": [[...], ...]}``: the covariance of
    the reported (IRT-form) parameters, square, symmetric, with a
    non-negative (or NaN) diagonal; ``names`` are the model's own labels in
    its order: ``a``, ``b[item]`` for the 1PL; ``a[item]`` for each item,
    then ``b[item]`` (then ``c[item]``) for the 2PL and 3PL; ``sigma`` (the
    ability SD), then ``b[item]`` (0/1 items) or every item's locations
    ``item:b1``, ... for the Rasch form; ``item:param`` item by item for
    every other model.
``fit``
    null for a model built from known parameters, or an object with
    ``loglik`` (finite, at most 0), ``aic`` and ``bic`` (equal to
    -2 loglik + 2 k and -2 loglik + k ln N), ``n_iter`` (0 to 100,000),
    ``converged`` (true or false), ``n_persons`` N (at least 1),
    ``n_parameters`` k (at least 1, at most one more than the items'
    parameters), ``n_quadpts`` (5 to 2,000), ``equal_slopes`` (true or
    false), ``guessing_prior`` (null or two numbers of at least 1),
    ``se_note`` (null or why SEs are missing), ``warnings`` (the fit's
    warnings about runaway estimates, a list of strings), ``flags`` (null or
    one string per item: the rules that flagged it, "" when none) and
    ``priors`` (null or the description of a penalised fit's priors).

Reading takes regular files only (not folders, FIFOs or devices, which are
refused without being read) of at most ``MAX_FILE_BYTES`` (1 GiB), and
checks every field and these invariants before it builds anything, so a
file is loaded whole or not at all (:class:`~korvane_irt.errors.ModelFileError`,
naming the file and the field).  Saving writes only files that load: the
model is checked by the same rules first.
"""

from __future__ import annotations

import json
import math
import os
import re
import stat
import tempfile
from typing import Any

import numpy as np

from ._checks import _short_repr
from ._estimate_checks import _is_location
from .errors import InputTypeError, ModelFileError, ParameterError

__all__ = ["save_model", "load_model", "FORMAT_VERSION", "MAX_FILE_BYTES", "MAX_ITEMS"]

FORMAT = "korvane-irt-model"
# The newest layout this module reads.  Version 2 added the Rasch form (kind
# "rasch" with the ability SD); every other model is still written as
# version 1, which older readers take.
FORMAT_VERSION = 2
_RASCH_VERSION = 2

# A file of 1 GiB holds the covariance of about 6,000 parameters (a 2PL
# calibration of some 3,000 items); reading it takes a few times that in
# memory, which is checked before the file is read.
MAX_FILE_BYTES = 1 << 30
# Far more items than any bank has, and few enough that building the model
# of a file that passes the size limit stays quick.
MAX_ITEMS = 100_000
# The format nests four deep (the rows of the covariance matrix); the parser
# is not handed anything much deeper, so that nesting cannot exhaust its stack.
_MAX_DEPTH = 16
# Memory of reading: the bytes, the text and the copies that find its
# structure take about this many bytes per byte of the file; every parsed
# value then takes a Python object, its slot in a list and a float64 copy.
_TEXT_COST = 4
_VALUE_COST = 80
_MAX_CODE = 2**31 - 1
_KINDS_EXTRA = ("mixed", "rasch")
# the families of a Rasch-form model: one slope, fixed at 1
_RASCH_FAMILIES = ("1pl", "pcm", "rsm")

_TOP_FIELDS = ("format", "format_version", "package_version", "kind", "items", "dichotomous", "covariance", "fit")
_TOP_OPTIONAL = ("data_fingerprint", "ability_sd", "se_ability_sd")
_ITEM_FIELDS = ("name", "model", "categories", "parameters", "se", "se_irt")
_DICH_FIELDS = ("discrimination", "difficulty", "guessing", "se_discrimination", "se_difficulty", "se_guessing")
_FIT_FIELDS = ("loglik", "aic", "bic", "n_iter", "converged", "n_persons", "n_parameters", "n_quadpts",
               "equal_slopes", "guessing_prior", "se_note", "warnings", "flags", "priors")


# ---------------------------------------------------------------- writing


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
        return _num(float(arr))
    return [_nums(x) for x in arr] if arr.ndim > 1 else [_num(x) for x in arr]


def _plain(v: Any) -> Any:
    """NumPy scalars as the Python values JSON writes (anything else unchanged, for the checks to judge)."""
    if isinstance(v, np.bool_):
        return bool(v)
    if isinstance(v, np.integer):
        return int(v)
    return v


def _model_dict(model: Any) -> dict[str, Any]:
    from . import __version__

    bank = model._own_bank()  # the items on the model's own scale (logits for the Rasch form)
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
        dich = {k: _nums(getattr(model, k)) for k in _DICH_FIELDS}
    cov = None
    if model.covariance is not None:
        cov = {"names": list(model.parameter_names or ()), "matrix": _nums(model.covariance)}
    fit = None
    if model.loglik is not None:
        fit = {"loglik": _num(model.loglik), "aic": _num(model.aic), "bic": _num(model.bic),
               "n_iter": _plain(model.n_iter), "converged": _plain(model.converged),
               "n_persons": _plain(model.n_persons), "n_parameters": _plain(model.n_parameters),
               "n_quadpts": _plain(model.n_quadpts), "equal_slopes": _plain(model.equal_slopes),
               "guessing_prior": None if model.guessing_prior is None else _nums(model.guessing_prior),
               "se_note": model.se_note, "warnings": list(model.warnings),
               "flags": None if model.flags is None else list(model.flags), "priors": model.priors}
    # the optional fields go before the items, so that every field after them
    # is still required and a file cut short and closed by hand is refused
    rasch = model.kind == "rasch"
    doc: dict[str, Any] = {"format": FORMAT, "format_version": _RASCH_VERSION if rasch else 1,
                           "package_version": __version__, "kind": model.kind,
                           "data_fingerprint": model.data_fingerprint}
    if rasch:
        doc["ability_sd"] = _num(model.ability_sd)
        doc["se_ability_sd"] = None if model.se_ability_sd is None else _num(model.se_ability_sd)
    doc.update({"items": items, "dichotomous": dich, "covariance": cov, "fit": fit})
    return doc


def _scalar(value: Any) -> bool:
    return not isinstance(value, (dict, list))


def _dump(value: Any, level: int = 0) -> str:
    """JSON with one space of indent per level and every list of plain values on one line.

    Numbers are written by ``json`` (``repr``), so they read back to the same bits.
    """
    if isinstance(value, dict):
        if not value:
            return "{}"
        pad = "\n" + " " * (level + 1)
        parts = [json.dumps(str(k)) + ": " + _dump(v, level + 1) for k, v in value.items()]
        return "{" + pad + ("," + pad).join(parts) + "\n" + " " * level + "}"
    if isinstance(value, list):
        if all(_scalar(v) for v in value):
            return "[" + ", ".join(json.dumps(v, allow_nan=False) for v in value) + "]"
        pad = "\n" + " " * (level + 1)
        return "[" + pad + ("," + pad).join(_dump(v, level + 1) for v in value) + "\n" + " " * level + "]"
    return json.dumps(value, allow_nan=False)


def save_model(model: Any, path: Any) -> None:
    """Write ``model`` to ``path`` (see the module docstring for the format).

    The model is first checked by the rules :func:`load_model` applies, so a
    saved file always loads.  The file is written to a new temporary file in
    the target's folder with the target's permissions (0600 for a new
    file), flushed to disk and renamed over the target, so an interrupted
    save never leaves a truncated bank under the real name.  A symbolic link
    is followed and its final target replaced; anything but a regular file
    (a folder, a FIFO, a device) is refused.

    Raises
    ------
    ParameterError
        The file name holds a null byte or is empty, or the model has a field
        that :func:`load_model` would refuse.
    InputTypeError
        ``path`` is not a file name (str or os.PathLike).
    ModelFileError
        The target is not a regular file, the folder is missing or not
        writable, or the file would exceed ``MAX_FILE_BYTES``.
    """
    target = _file_name(path)
    doc = _model_dict(model)
    try:
        _build_model(_Reader("the model"), doc)
    except ModelFileError as exc:
        raise ParameterError(f"cannot save this model to {target}, since load_model would refuse the file: "
                             f"{exc}") from None
    data = (_dump(doc) + "\n").encode("utf-8")
    if len(data) > MAX_FILE_BYTES:
        raise ModelFileError(f"cannot save the model to {target}: the file would take {len(data) / 2**20:,.0f} MiB, "
                             f"more than load_model reads ({MAX_FILE_BYTES >> 20:,} MiB); leave out the covariance "
                             "(fit with se=False) or save fewer items")
    _write_replacing(target, data)


def _file_name(path: Any) -> str:
    """``path`` as a file name, or an InputTypeError (not a name) or ParameterError (a null byte in it)."""
    if not isinstance(path, (str, os.PathLike)):
        raise InputTypeError(f"path must be a file name (str or pathlib.Path), not {type(path).__name__}")
    name = os.fspath(path)
    if isinstance(name, bytes):
        name = os.fsdecode(name)
    if "\x00" in name:
        raise ParameterError(f"the file name {name!r} holds a null byte, which no file name may contain; "
                             "check how the name was built")
    if not name:
        raise ParameterError("the file name is empty; give the name of the model file")
    return name


def _what(mode: int) -> str:
    """A file type in words, for a message."""
    if stat.S_ISDIR(mode):
        return "a folder"
    if stat.S_ISFIFO(mode):
        return "a FIFO (named pipe)"
    if stat.S_ISCHR(mode) or stat.S_ISBLK(mode):
        return "a device"
    if stat.S_ISSOCK(mode):
        return "a socket"
    return "not a regular file"


def _write_replacing(target: str, data: bytes) -> None:
    """Write ``data`` to a temporary file beside the final target of ``target`` and rename it over that target."""
    final = os.path.realpath(target)
    folder = os.path.dirname(final) or "."

    def failed(exc: OSError) -> ModelFileError:
        return ModelFileError(f"cannot write the model to {target}: {exc.strerror or exc}; check that the folder "
                              "exists and is writable")

    try:
        st: os.stat_result | None = os.stat(final)
    except FileNotFoundError:
        st = None
    except OSError as exc:
        raise failed(exc) from exc
    if st is not None and not stat.S_ISREG(st.st_mode):
        raise ModelFileError(f"cannot save the model to {target}: it is {_what(st.st_mode)}, not a regular file; "
                             "give the name of a file")
    mode = stat.S_IMODE(st.st_mode) if st is not None else 0o600
    try:
        fd, tmp = tempfile.mkstemp(prefix=f".{os.path.basename(final)[:40]}.", suffix=".tmp", dir=folder)
    except OSError as exc:
        raise failed(exc) from exc
    done = False
    try:
        try:
            os.fchmod(fd, mode)
            if st is not None and (st.st_uid, st.st_gid) != (os.geteuid(), os.getegid()):
                try:
                    os.fchown(fd, st.st_uid, st.st_gid)  # keeps the owner where the user may (root)
                except OSError:
                    pass
            view = memoryview(data)
            while view:
                view = view[os.write(fd, view):]
            os.fsync(fd)
        finally:
            os.close(fd)
        os.replace(tmp, final)
        done = True
    except OSError as exc:
        raise failed(exc) from exc
    finally:
        if not done:
            try:
                os.remove(tmp)
            except OSError:
                pass
    try:  # the rename is on disk once the folder is
        dfd = os.open(folder, os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
        try:
            os.fsync(dfd)
        finally:
            os.close(dfd)
    except OSError:
        pass  # some file systems cannot sync a folder; the file itself is synced


# ---------------------------------------------------------------- reading


class _Reader:
    """Checks a field at a time, naming where the file is wrong."""

    def __init__(self, path: str) -> None:
        self.path = path

    def fail(self, what: str) -> ModelFileError:
        return ModelFileError(f"{self.path}: {what}")

    def fields(self, obj: Any, where: str, required: tuple[str, ...], optional: tuple[str, ...] = ()) -> dict[str, Any]:
        """``obj`` as an object with every required field and no other than the optional ones."""
        if not isinstance(obj, dict):
            raise self.fail(f"{where or 'the file'} must be a JSON object, not {_kind(obj)}")
        for key in required:
            if key not in obj:
                raise self.fail(f"the field {where}{key!r} is missing")
        unknown = [k for k in obj if k not in required and k not in optional]
        if unknown:
            raise self.fail(f"the field {where}{unknown[0]!r} is not part of the format (a file of another program "
                            "or a hand edit?)")
        return obj

    def number(self, v: Any, where: str) -> float:
        if isinstance(v, bool):
            raise self.fail(f"{where} must be a number, not {v!r}")
        if isinstance(v, (int, float)):
            try:
                return float(v)
            except OverflowError:
                raise self.fail(f"{where} is beyond the float range") from None
        if v in ("nan", "inf", "-inf"):
            return float(v)
        raise self.fail(f"{where} must be a number, not {_short_repr(v)}")

    def finite(self, v: Any, where: str) -> float:
        x = self.number(v, where)
        if not math.isfinite(x):
            raise self.fail(f"{where} must be a finite number, not {v!r}")
        return x

    def numbers(self, v: Any, where: str, length: int | None = None) -> np.ndarray:
        if not isinstance(v, list):
            raise self.fail(f"{where} must be a list of numbers, not {_kind(v)}")
        if length is not None and len(v) != length:
            raise self.fail(f"{where} has {len(v)} numbers, expected {length}")
        return np.array([self.number(x, f"{where}[{i}]") for i, x in enumerate(v)], dtype=np.float64)

    def finite_numbers(self, v: Any, where: str, length: int | None = None) -> np.ndarray:
        out = self.numbers(v, where, length)
        bad = np.flatnonzero(~np.isfinite(out))
        if bad.size:
            raise self.fail(f"{where}[{bad[0]}] must be a finite number, not {v[bad[0]]!r}")
        return out

    def errors(self, v: Any, where: str, length: int) -> np.ndarray | None:
        """null, or ``length`` standard errors: non-negative numbers or NaN."""
        if v is None:
            return None
        out = self.numbers(v, where, length)
        bad = np.flatnonzero(out < 0)
        if bad.size:
            raise self.fail(f"{where}[{bad[0]}] is a standard error, so it cannot be negative ({float(out[bad[0]])!r})")
        return out

    def integer(self, v: Any, where: str, low: int | None = None, high: int | None = None) -> int:
        if isinstance(v, bool) or not isinstance(v, int):
            raise self.fail(f"{where} must be an integer, not {_short_repr(v)}")
        if (low is not None and v < low) or (high is not None and v > high):
            span = f"from {low:,} to {high:,}" if high is not None else f"at least {low:,}"
            raise self.fail(f"{where} is {v:,}; it must be {span}")
        return v

    def flag(self, v: Any, where: str) -> bool:
        if not isinstance(v, bool):
            raise self.fail(f"{where} must be true or false, not {_short_repr(v)}")
        return v

    def text(self, v: Any, where: str, optional: bool = False) -> str | None:
        if v is None and optional:
            return None
        if not isinstance(v, str):
            raise self.fail(f"{where} must be a string{' or null' if optional else ''}, not {_short_repr(v)}")
        return v

    def texts(self, v: Any, where: str, length: int | None = None) -> tuple[str, ...]:
        if not isinstance(v, list) or not all(isinstance(s, str) for s in v):
            raise self.fail(f"{where} must be a list of strings")
        if length is not None and len(v) != length:
            raise self.fail(f"{where} has {len(v)} entries, expected one per item ({length})")
        return tuple(v)


def _kind(v: Any) -> str:
    """A JSON value's kind in words."""
    return {dict: "an object", list: "a list", str: "a string", bool: "true/false", type(None): "null"}.get(
        type(v), "a number")


def _known_kinds() -> tuple[str, ...]:
    from .families import family_names

    return tuple(family_names()) + _KINDS_EXTRA


def _read_items(rd: _Reader, raw_items: Any) -> dict[str, list[Any]]:
    """Every item's family, codes, parameters and SEs, checked field by field."""
    from .families import get_family

    if not isinstance(raw_items, list) or not raw_items:
        raise rd.fail("items must be a non-empty list")
    if len(raw_items) > MAX_ITEMS:
        raise rd.fail(f"items lists {len(raw_items):,} items, more than the {MAX_ITEMS:,} a model file may hold")
    out: dict[str, list[Any]] = {"families": [], "labels": [], "params": [], "names": [], "se_p": [], "se_i": [],
                                 "irt_names": []}
    for j, it in enumerate(raw_items):
        where = f"items[{j}]."
        rd.fields(it, where, _ITEM_FIELDS)
        name = rd.text(it["name"], f"{where}name")
        fam_name = it["model"]
        if not isinstance(fam_name, str):
            raise rd.fail(f"{where}model must be the name of an item family, not {_short_repr(fam_name)}")
        try:
            fam = get_family(fam_name)
        except KeyError:
            raise rd.fail(f"{where}model {fam_name!r} is not a known item family") from None
        cats = it["categories"]
        if not isinstance(cats, list) or len(cats) < 2:
            raise rd.fail(f"{where}categories must list at least two response codes")
        k = len(cats)
        if not fam.min_categories <= k <= fam.max_categories:
            raise rd.fail(f"{where}categories lists {k:,} codes; the model {fam.name!r} takes "
                          f"{fam.min_categories} to {fam.max_categories} categories")
        codes = tuple(rd.integer(c, f"{where}categories[{i}]", 0, _MAX_CODE) for i, c in enumerate(cats))
        if any(b - a != 1 for a, b in zip(codes, codes[1:])):
            raise rd.fail(f"{where}categories must be consecutive integer codes, not {_short_repr(list(codes))}")
        p = fam.n_params(k)
        params = rd.numbers(it["parameters"], f"{where}parameters", p)
        if not bool(fam.valid(params[None, :], k)[0]):
            raise rd.fail(f"{where}parameters of item {name} are outside the {fam.name!r} model's domain "
                          "(finite values; graded intercepts decreasing)")
        with np.errstate(all="ignore"):
            irt_names = fam.to_irt(params[None, :], k).names
        out["se_p"].append(rd.errors(it["se"], f"{where}se", p))
        out["se_i"].append(rd.errors(it["se_irt"], f"{where}se_irt", len(irt_names)))
        out["families"].append(fam.name)
        out["labels"].append(codes)
        out["names"].append(name)
        out["params"].append(params)
        out["irt_names"].append(irt_names)
    for key in ("se_p", "se_i"):
        given = [v is not None for v in out[key]]
        if any(given) and not all(given):
            field = "se" if key == "se_p" else "se_irt"
            j = given.index(not given[0])
            raise rd.fail(f"items[{j}].{field} is {'null' if given[0] else 'given'} while items[0].{field} is "
                          f"{'given' if given[0] else 'null'}; standard errors are saved for every item or none")
    seen: set[str] = set()
    for name in out["names"]:
        if name in seen:
            raise rd.fail(f"item names must be unique; {name!r} appears more than once")
        seen.add(name)
    return out


def _read_fit(rd: _Reader, fit: Any, n_items: int, max_parameters: int) -> dict[str, Any]:
    """The fit information, or nothing for a model built from known parameters."""
    from ._checks import MAX_QUADPTS, MIN_QUADPTS, check_beta_prior
    from ._fitoptions import MAX_ITER_LIMIT

    if fit is None:
        return {}
    rd.fields(fit, "fit.", _FIT_FIELDS)
    loglik = rd.finite(fit["loglik"], "fit.loglik")
    if loglik > 0:
        raise rd.fail(f"fit.loglik is {loglik!r}; a log-likelihood of discrete data is at most 0")
    n_persons = rd.integer(fit["n_persons"], "fit.n_persons", 1)
    n_par = rd.integer(fit["n_parameters"], "fit.n_parameters", 1, max_parameters + 1)
    fields: dict[str, Any] = dict(
        loglik=loglik,
        aic=rd.finite(fit["aic"], "fit.aic"),
        bic=rd.finite(fit["bic"], "fit.bic"),
        n_iter=rd.integer(fit["n_iter"], "fit.n_iter", 0, MAX_ITER_LIMIT),
        converged=rd.flag(fit["converged"], "fit.converged"),
        n_persons=n_persons,
        n_parameters=n_par,
        n_quadpts=rd.integer(fit["n_quadpts"], "fit.n_quadpts", MIN_QUADPTS, MAX_QUADPTS),
        equal_slopes=rd.flag(fit["equal_slopes"], "fit.equal_slopes"),
        se_note=rd.text(fit["se_note"], "fit.se_note", optional=True),
        warnings=rd.texts(fit["warnings"], "fit.warnings"),
        priors=rd.text(fit["priors"], "fit.priors", optional=True),
        flags=None if fit["flags"] is None else rd.texts(fit["flags"], "fit.flags", n_items),
    )
    for key, value in (("aic", -2.0 * loglik + 2.0 * n_par), ("bic", -2.0 * loglik + n_par * math.log(n_persons))):
        if not math.isclose(fields[key], value, rel_tol=1e-9, abs_tol=1e-6):
            raise rd.fail(f"fit.{key} is {fields[key]!r}, but fit.loglik, fit.n_parameters and fit.n_persons make "
                          f"it {value!r}")
    gp = fit["guessing_prior"]
    if gp is not None:
        pair = rd.finite_numbers(gp, "fit.guessing_prior", 2)
        try:
            fields["guessing_prior"] = check_beta_prior(tuple(float(v) for v in pair), "fit.guessing_prior")
        except ParameterError as exc:
            raise rd.fail(str(exc)) from None
    else:
        fields["guessing_prior"] = None
    return fields


def _read_covariance(rd: _Reader, cov: Any, expected: tuple[str, ...]) -> dict[str, Any]:
    """The covariance of the reported parameters, labelled as the model labels them."""
    if cov is None:
        return {}
    rd.fields(cov, "covariance.", ("names", "matrix"))
    names = rd.texts(cov["names"], "covariance.names")
    if names != expected:
        if len(names) != len(expected):
            raise rd.fail(f"covariance.names lists {len(names):,} parameters; the model reports {len(expected):,}")
        i = next(i for i, (a, b) in enumerate(zip(names, expected)) if a != b)
        raise rd.fail(f"covariance.names[{i}] is {names[i]!r}; the model's parameter there is {expected[i]!r}")
    rows = cov["matrix"]
    m = len(names)
    if not isinstance(rows, list) or len(rows) != m:
        raise rd.fail(f"covariance.matrix must be a list of {m} rows")
    matrix = np.array([rd.numbers(r, f"covariance.matrix[{i}]", m) for i, r in enumerate(rows)],
                      dtype=np.float64).reshape(m, m)
    diag = np.diag(matrix)
    bad = np.flatnonzero(diag < 0)
    if bad.size:
        raise rd.fail(f"covariance.matrix[{bad[0]}][{bad[0]}] is a variance, so it cannot be negative")
    with np.errstate(invalid="ignore"):
        gap = np.abs(matrix - matrix.T)
        scale = np.nanmax(np.abs(matrix), initial=0.0) if m else 0.0
        asym = (gap > 1e-9 * scale + 1e-300) | (np.isnan(matrix) != np.isnan(matrix.T))
    if np.any(asym):
        i, k = (int(v) for v in np.argwhere(asym)[0])
        raise rd.fail(f"covariance.matrix is not symmetric: [{i}][{k}] differs from [{k}][{i}]")
    return {"covariance": matrix, "parameter_names": names}


def _read_document(target: str) -> tuple[_Reader, Any]:
    """The parsed file: a regular file within the size limit, complete JSON with no construct the format lacks."""
    from ._checks import check_memory

    text = _read_text(target)
    depth, objects, values = _structure(text)
    if depth > _MAX_DEPTH:
        raise ModelFileError(f"{target}: lists and objects nest {depth:,} deep, far more than a model file's 4; "
                             "it is not a korvane_irt model file")
    if objects > MAX_ITEMS + 4:
        raise ModelFileError(f"{target} holds {objects:,} JSON objects; a model file holds one per item (at most "
                             f"{MAX_ITEMS:,}) and four more")
    try:
        check_memory(float(len(text)) + float(values) * _VALUE_COST, f"parsing its {values:,} values",
                     "free memory or read it on a larger machine")
    except ParameterError as exc:
        raise ModelFileError(f"cannot read the model file {target}: {exc}") from None
    try:
        doc = json.loads(text, object_pairs_hook=_no_repeats, parse_constant=_no_constant, parse_float=_float,
                         parse_int=_int)
    except _Refused as exc:
        raise ModelFileError(f"{target}: {exc}") from None
    except RecursionError:
        raise ModelFileError(f"{target}: lists and objects nest too deep; it is not a korvane_irt model file") from None
    except ValueError as exc:
        raise ModelFileError(f"{target} is not a complete JSON model file ({exc}); it may be truncated") from exc
    return _Reader(target), doc


def _read_text(target: str) -> str:
    """The whole file as text; anything but a regular file, or a file beyond the limit, is refused unread."""
    from ._checks import check_memory

    flags = os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_CLOEXEC", 0)
    try:
        fd = os.open(target, flags)  # O_NONBLOCK: a FIFO without a writer does not block the open
    except OSError as exc:
        raise ModelFileError(f"cannot read the model file {target}: {exc.strerror or exc}") from exc
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            raise ModelFileError(f"cannot read the model file {target}: it is {_what(st.st_mode)}, not a regular "
                                 "file; give the name of a file written by IRTModel.save")
        if st.st_size > MAX_FILE_BYTES:
            raise ModelFileError(f"{target} takes {st.st_size / 2**20:,.0f} MiB, more than a model file may "
                                 f"({MAX_FILE_BYTES >> 20:,} MiB); it is not a korvane_irt model file")
        try:
            check_memory(float(st.st_size) * _TEXT_COST, f"reading the {st.st_size / 2**20:,.0f} MiB model file",
                         "free memory or read it on a larger machine")
        except ParameterError as exc:
            raise ModelFileError(f"cannot read the model file {target}: {exc}") from None
        chunks: list[bytes] = []
        total = 0
        while True:
            block = os.read(fd, 1 << 24)
            if not block:
                break
            total += len(block)
            if total > MAX_FILE_BYTES:  # the file grew while it was read
                raise ModelFileError(f"{target} is larger than a model file may be ({MAX_FILE_BYTES >> 20:,} MiB)")
            chunks.append(block)
    except OSError as exc:
        raise ModelFileError(f"cannot read the model file {target}: {exc.strerror or exc}") from exc
    finally:
        os.close(fd)
    try:
        return b"".join(chunks).decode("utf-8")
    except UnicodeDecodeError as exc:
        raise ModelFileError(f"{target} is not a text (JSON) model file: it holds bytes that are not UTF-8") from exc


_STRINGS = re.compile(r'"[^"\\]*(?:\\.[^"\\]*)*"?', re.DOTALL)
_NOT_BRACKETS = re.compile(r"[^\[\]{}]+")


def _structure(text: str) -> tuple[int, int, int]:
    """JSON text's deepest nesting of lists and objects, its number of objects and (about) of values.

    Brackets and commas inside strings do not count; the values are the
    commas outside strings plus one.
    """
    bare = _STRINGS.sub('""', text)
    values = bare.count(",") + 1
    brackets = _NOT_BRACKETS.sub("", bare).encode("ascii")
    del bare
    objects = brackets.count(b"{")
    depth, deepest = 0, 0
    step = 1 << 22
    for start in range(0, len(brackets), step):
        b = np.frombuffer(brackets[start:start + step], dtype=np.uint8)
        moves = np.where((b == ord("[")) | (b == ord("{")), 1, -1).astype(np.int64)
        level = depth + np.cumsum(moves)
        deepest = max(deepest, int(level.max()))
        depth = int(level[-1])
    return deepest, objects, values


class _Refused(ValueError):
    """JSON that parses but that the format does not allow."""


def _no_repeats(pairs: list[tuple[str, Any]]) -> dict[str, Any]:
    out: dict[str, Any] = {}
    for key, value in pairs:
        if key in out:
            raise _Refused(f"the key {key!r} appears twice in one object")
        out[key] = value
    return out


def _no_constant(word: str) -> Any:
    raise _Refused(f"{word} is not JSON; the format writes NaN and infinities as the strings \"nan\", \"inf\", "
                   "\"-inf\"")


def _int(text: str) -> int:
    try:
        return int(text)
    except ValueError:  # more digits than Python converts
        raise _Refused(f"the integer {text[:20]}... has {len(text):,} digits") from None


def _float(text: str) -> float:
    value = float(text)
    if not math.isfinite(value):
        raise _Refused(f"the number {text[:40]} is beyond the float range")
    return value


def _dichotomous_labels(kind: str, names: list[str]) -> tuple[str, ...]:
    """The covariance labels of a 1PL, 2PL, 3PL or Rasch-form fit of 0/1 items."""
    if kind in ("1pl", "rasch"):
        return ("a" if kind == "1pl" else "sigma",) + tuple(f"b[{nm}]" for nm in names)
    labels = tuple(f"a[{nm}]" for nm in names) + tuple(f"b[{nm}]" for nm in names)
    return labels + (tuple(f"c[{nm}]" for nm in names) if kind == "3pl" else ())


def _dichotomous_model(rd: _Reader, kind: str, dich: Any, items: dict[str, list[Any]],
                       fields: dict[str, Any]) -> Any:
    """A 1PL/2PL/3PL (or Rasch-form) model from the top-level arrays, with ``items`` checked against them."""
    from ._model import IRTModel

    names = items["names"]
    n = len(names)
    rd.fields(dich, "dichotomous.", _DICH_FIELDS)
    a = rd.finite_numbers(dich["discrimination"], "dichotomous.discrimination", n)
    b = rd.finite_numbers(dich["difficulty"], "dichotomous.difficulty", n)
    c = rd.finite_numbers(dich["guessing"], "dichotomous.guessing", n)
    if kind == "3pl":
        bad = np.flatnonzero((c < 0) | (c >= 1))
        if bad.size:
            raise rd.fail(f"dichotomous.guessing[{bad[0]}] is {float(c[bad[0]])!r}; a lower asymptote lies in [0, 1)")
    elif np.any(c != 0):
        raise rd.fail(f"dichotomous.guessing must be 0 for every item of a {kind.upper()} model")
    if kind == "1pl" and np.any(a != a[0]):
        raise rd.fail("dichotomous.discrimination must be one common slope for a 1PL model")
    if kind == "rasch" and np.any(a != 1.0):
        raise rd.fail("dichotomous.discrimination must be 1 for every item of the Rasch form (the ability SD "
                      "is ability_sd)")
    ses: dict[str, Any] = {key: rd.errors(dich[key], f"dichotomous.{key}", n) for key in _DICH_FIELDS[3:]}
    if (ses["se_discrimination"] is None) != (ses["se_difficulty"] is None):
        raise rd.fail("dichotomous.se_discrimination and se_difficulty must both be given or both be null")
    if kind != "3pl" and ses["se_guessing"] is not None:
        raise rd.fail(f"dichotomous.se_guessing must be null for a {kind.upper()} model")
    if kind == "rasch" and ses["se_discrimination"] is not None and np.any(ses["se_discrimination"] != 0):
        raise rd.fail("dichotomous.se_discrimination must be 0 in the Rasch form, whose slopes are fixed at 1")
    family = "1pl" if kind == "rasch" else kind
    with np.errstate(all="ignore"):
        model = IRTModel(kind=kind, discrimination=a, difficulty=b, guessing=c, item_names=tuple(names), **ses,
                         **fields)
        bank = model._own_bank()
        se_p, se_i = model._dichotomous_ses(bank)
    for j in range(n):
        where = f"items[{j}]."
        if items["families"][j] != family:
            what = "the Rasch form of 1pl items" if kind == "rasch" else f"a {kind.upper()} model"
            raise rd.fail(f"{where}model is {items['families'][j]!r}, but the model is {what}")
        if items["labels"][j] != (0, 1):
            raise rd.fail(f"{where}categories must be [0, 1] for a {kind.upper()} model")
        if not np.allclose(items["params"][j], bank.params[j], rtol=1e-9, atol=1e-12):
            raise rd.fail(f"{where}parameters {items['params'][j].tolist()} disagree with the item's a, b"
                          f"{', c' if kind == '3pl' else ''} in dichotomous")
        if (items["se_i"][j] is None) != (se_i is None) or (
                se_i is not None and not np.allclose(items["se_i"][j], se_i[j], rtol=1e-9, atol=1e-12,
                                                     equal_nan=True)):
            raise rd.fail(f"{where}se_irt disagrees with the standard errors in dichotomous")
        if (items["se_p"][j] is None) != (se_p is None):
            raise rd.fail(f"{where}se must be {'null' if se_p is None else 'given'} as the standard errors in "
                          "dichotomous are")
    try:  # the domain rules of a model from known parameters (c in [0, 1), finite values, ...)
        IRTModel.from_parameters(a, b, c if kind == "3pl" else None, item_names=names)
    except ParameterError as exc:
        raise rd.fail(f"dichotomous: {exc}") from None
    return model


def _read_ability(rd: _Reader, doc: dict[str, Any], kind: str, version: int) -> dict[str, Any]:
    """The ability SD and its SE: required in a Rasch-form file (version 2), absent from any other."""
    if kind != "rasch":
        extra = next((k for k in ("ability_sd", "se_ability_sd") if k in doc), None)
        if extra is not None:
            raise rd.fail(f"the field {extra!r} belongs to the Rasch form only, not to a {kind!r} model")
        return {}
    if version < _RASCH_VERSION:
        raise rd.fail(f"kind 'rasch' needs format version {_RASCH_VERSION} or later, not {version}")
    for key in ("ability_sd", "se_ability_sd"):
        if key not in doc:
            raise rd.fail(f"the field {key!r} is missing")
    sd = rd.finite(doc["ability_sd"], "ability_sd")
    if not sd > 0:
        raise rd.fail(f"ability_sd is {sd!r}; a standard deviation is positive")
    se = None if doc["se_ability_sd"] is None else rd.number(doc["se_ability_sd"], "se_ability_sd")
    if se is not None and se < 0:
        raise rd.fail(f"se_ability_sd is {se!r}; a standard error cannot be negative")
    return {"ability_sd": sd, "se_ability_sd": se}


def _check_rasch_bank(rd: _Reader, items: dict[str, list[Any]]) -> None:
    """Items of the Rasch form: 1PL, partial credit or rating scale items, every slope 1."""
    from .families import get_family

    for j, (fam, params) in enumerate(zip(items["families"], items["params"])):
        if fam not in _RASCH_FAMILIES:
            raise rd.fail(f"items[{j}].model is {fam!r}; the Rasch form holds {', '.join(_RASCH_FAMILIES)} items")
        k = get_family(fam).slope_index
        if k is not None and params[k] != 1.0:
            raise rd.fail(f"items[{j}].parameters[{k}] is the slope, which the Rasch form fixes at 1, not "
                          f"{float(params[k])!r}")


def _build_model(rd: _Reader, doc: Any) -> Any:
    """The model a parsed document describes, every field and invariant checked first."""
    from ._bank import ItemBank
    from ._model import general_model

    if not isinstance(doc, dict) or doc.get("format") != FORMAT:
        raise rd.fail(f"not a korvane_irt model file (its 'format' field is not {FORMAT!r})")
    if "format_version" not in doc:
        raise rd.fail("the field 'format_version' is missing")
    version = rd.integer(doc["format_version"], "format_version")
    if version > FORMAT_VERSION:
        raise rd.fail(f"format version {version} is newer than this korvane_irt reads ({FORMAT_VERSION}); "
                      "upgrade korvane_irt")
    if version < 1:
        raise rd.fail(f"format version {version} is not valid")
    rd.fields(doc, "", _TOP_FIELDS, _TOP_OPTIONAL)
    rd.text(doc["package_version"], "package_version")
    kind = rd.text(doc["kind"], "kind")
    kinds = _known_kinds()
    if kind not in kinds:
        raise rd.fail(f"kind {kind!r} is not one of {', '.join(kinds)}")
    fingerprint = rd.text(doc.get("data_fingerprint"), "data_fingerprint", optional=True)
    ability = _read_ability(rd, doc, kind, version)
    items = _read_items(rd, doc["items"])
    names, n = items["names"], len(items["names"])
    dich = doc["dichotomous"]
    dichotomous = dich is not None
    if dichotomous and kind not in ("1pl", "2pl", "3pl", "rasch"):
        raise rd.fail(f"dichotomous must be null for a {kind!r} model")
    if kind == "rasch" and not dichotomous:
        _check_rasch_bank(rd, items)
    elif kind != "mixed" and not dichotomous:
        other = next((j for j, f in enumerate(items["families"]) if f != kind), None)
        if other is not None:
            raise rd.fail(f"items[{other}].model is {items['families'][other]!r}, but kind {kind!r} says every "
                          f"item is {kind!r} (use 'mixed' for several families)")
    n_free = sum(len(p) for p in items["params"])
    fields = _read_fit(rd, doc["fit"], n, n_free)
    fields["data_fingerprint"] = fingerprint
    fields.update(ability)
    if dichotomous:
        expected = _dichotomous_labels(kind, names)
    elif kind == "rasch":  # the ability SD, then every item's locations (its slope is fixed)
        expected = ("sigma",) + tuple(f"{nm}:{p}" for nm, irt in zip(names, items["irt_names"]) for p in irt
                                      if _is_location(p))
    else:
        expected = tuple(f"{nm}:{p}" for nm, irt in zip(names, items["irt_names"]) for p in irt)
    fields.update(_read_covariance(rd, doc["covariance"], expected))
    if dichotomous:
        model = _dichotomous_model(rd, kind, dich, items, fields)
    else:
        bank = ItemBank(tuple(items["families"]), tuple(len(c) for c in items["labels"]), tuple(items["params"]),
                        tuple(names), tuple(items["labels"]))
        se_p = tuple(items["se_p"]) if items["se_p"][0] is not None else None
        se_i = tuple(items["se_i"]) if items["se_i"][0] is not None else None
        with np.errstate(all="ignore"):
            model = general_model(bank, kind=kind, se_params=se_p, se_irt=se_i, **fields)
    return model


def load_model(path: Any) -> Any:
    """Read a model written by :meth:`IRTModel.save`.

    Parameters
    ----------
    path : str or os.PathLike
        The JSON file (a regular file of at most ``MAX_FILE_BYTES``).

    Returns
    -------
    IRTModel
        The same model, every float the same bits.

    Raises
    ------
    ModelFileError
        The file is missing or unreadable, not a regular file, too large,
        not JSON (for instance truncated), of a newer format version, or has
        a missing, unknown or wrong field or fields that disagree (see the
        module docstring).  Nothing is returned half-built.
    ParameterError
        The file name holds a null byte or is empty.
    InputTypeError
        ``path`` is not a file name (str or os.PathLike).
    """
    rd, doc = _read_document(_file_name(path))
    return _build_model(rd, doc)
