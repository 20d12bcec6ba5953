"""Conversion and checking of response matrices and item parameters.

Every public entry point of the package passes its data through
:func:`as_responses` once: whatever the user holds (NumPy arrays of any
integer or float dtype, nested lists, pandas DataFrames, masked arrays) becomes
the C-contiguous int32 matrix the kernels read, with -1 marking a missing
answer, and the problems an analyst would want to hear about are reported
with the item names involved.
"""

from __future__ import annotations

import warnings
from dataclasses import dataclass
from typing import Any, Sequence

import numpy as np
from numpy.typing import ArrayLike

from .errors import DataWarning, InputTypeError, ParameterError, ResponseError

__all__ = ["Responses", "as_responses", "as_parameter", "DICHOTOMOUS_MODELS"]

DICHOTOMOUS_MODELS = ("1pl", "2pl", "3pl")
_INT32_MAX = np.iinfo(np.int32).max


@dataclass(frozen=True)
class Responses:
    """A checked response matrix.

    Attributes
    ----------
    matrix : numpy.ndarray
        int32, C-contiguous, shape (n_persons, n_items); -1 (any negative code)
        marks a missing answer.
    item_names : tuple of str
        One name per column.
    person_ids : numpy.ndarray or None
        Row labels taken from a DataFrame index, if there was one.
    """

    matrix: np.ndarray
    item_names: tuple[str, ...]
    person_ids: np.ndarray | None = None

    @property
    def n_persons(self) -> int:
        """Number of rows (persons)."""
        return int(self.matrix.shape[0])

    @property
    def n_items(self) -> int:
        """Number of columns (items)."""
        return int(self.matrix.shape[1])


def _names_list(names: Sequence[str], limit: int = 8) -> str:
    shown = ", ".join(str(n) for n in names[:limit])
    if len(names) > limit:
        shown += f" and {len(names) - limit} more"
    return shown


def _codes_phrase(codes: Sequence[int]) -> str:
    codes = [int(c) for c in codes]
    if len(codes) == 1:
        return f"the code {codes[0]}"
    if len(codes) > 10:
        return f"{len(codes)} different codes from {codes[0]} to {codes[-1]}"
    return "the codes " + ", ".join(str(c) for c in codes[:-1]) + f" and {codes[-1]}"


def _row_phrase(rows: Sequence[int], person_ids: np.ndarray | None) -> str:
    """Rows by person id when there are ids, else counted from 1 with a reminder of the convention."""
    rows = [int(r) for r in rows]
    if person_ids is not None and len(person_ids) > max(rows, default=-1):
        labels = [repr(person_ids[r].item() if hasattr(person_ids[r], "item") else person_ids[r]) for r in rows]
        return f"person{'s' if len(rows) != 1 else ''} {_names_list(labels)}"
    word = "row" if len(rows) == 1 else "rows"
    return f"{word} {_names_list([str(r + 1) for r in rows])}; row 1 is the first row"


def _cell_phrase(i: int, j: int, item_names: Sequence[str] | None, person_ids: np.ndarray | None) -> str:
    """Where entry (i, j) is: the person's id or row counted from 1, and the item's name or column."""
    column = (f"item {item_names[j]!r}" if item_names is not None and len(item_names) > j
              else f"column {j + 1}")
    if person_ids is not None and len(person_ids) > i:
        pid = person_ids[i].item() if hasattr(person_ids[i], "item") else person_ids[i]
        return f"person {pid!r}, {column}"
    first = "row 1 is the first row" + (", column 1 the first column" if column.startswith("column") else "")
    return f"row {i + 1}, {column}; {first}"


def _non_numeric_columns(frame: Any) -> list[str]:
    """Names of the DataFrame columns that do not convert to numbers."""
    bad = []
    for j, col in enumerate(frame.columns):
        try:
            np.asarray(frame.iloc[:, j].to_numpy(dtype=np.float64, na_value=np.nan))
        except (TypeError, ValueError):
            bad.append(str(col))
    return bad


def _is_dataframe(data: Any) -> bool:
    return hasattr(data, "columns") and hasattr(data, "to_numpy") and hasattr(data, "index")


def _missing_codes(missing: Any) -> list[int | float]:
    """The missing codes as numbers; whole numbers stay Python ints, so codes beyond 2**53 compare exactly."""
    if missing is None:
        return []
    if np.ndim(missing) == 0:
        values = [missing]
    else:
        values = list(np.asarray(missing, dtype=object).ravel())
    out: list[int | float] = []
    for v in values:
        if isinstance(v, (bool, np.bool_)):
            raise ParameterError(f"missing must be a number or a list of numbers, not {v!r}")
        if isinstance(v, (int, np.integer)):
            out.append(int(v))
            continue
        try:
            out.append(float(v))
        except (TypeError, ValueError):
            raise ParameterError(f"missing must be a number or a list of numbers, not {v!r}") from None
    return out


def _equals_code(raw: np.ndarray, code: int | float) -> np.ndarray:
    """Where ``raw`` holds ``code``, compared exactly (an integer array against an integer code as integers)."""
    if raw.dtype.kind in "iu" and isinstance(code, float):
        if not code.is_integer():
            return np.zeros(raw.shape, dtype=bool)
        code = int(code)
    if raw.dtype.kind in "iu":
        info = np.iinfo(raw.dtype)
        if not info.min <= code <= info.max:
            return np.zeros(raw.shape, dtype=bool)
        return np.asarray(raw == raw.dtype.type(code))
    return np.asarray(raw == code)


def _missing_mask(raw: np.ndarray, missing: list[int | float], mask: np.ndarray | None) -> np.ndarray | None:
    """Where ``raw`` holds a missing code or is masked; None when there is neither a code nor a mask."""
    if not missing and mask is None:
        return None
    out = np.zeros(raw.shape, dtype=bool)
    for m in missing:
        out |= _equals_code(raw, m)
    if mask is not None:
        out |= mask
    return out


def _to_int32(raw: np.ndarray, mask: np.ndarray | None, missing: list[float], name: str,
              item_names: Sequence[str] | None = None, person_ids: np.ndarray | None = None) -> np.ndarray:
    """Convert a 2-D numeric array to int32 with -1 for missing, copying at most once."""
    kind = raw.dtype.kind
    if kind == "b":
        raw = raw.astype(np.int32)
        kind = "i"
    if kind in "iu":
        if not missing and mask is None and raw.dtype == np.int32 and raw.flags.c_contiguous:
            return raw  # the common case: no copy at all
        out_missing = _missing_mask(raw, missing, mask)
        if raw.size and raw.dtype.itemsize >= 4:
            # Every entry that is not missing must fit the int32 matrix: a code
            # beyond it would wrap around to another code in the cast below.
            outside = (raw > _INT32_MAX) if raw.dtype.kind == "u" else ((raw > _INT32_MAX) | (raw < -_INT32_MAX))
            if out_missing is not None:
                outside &= ~out_missing
            if outside.any():
                i, j = np.argwhere(outside)[0]
                raise ResponseError(
                    f"{name} hold the code {int(raw[i, j])} ({_cell_phrase(i, j, item_names, person_ids)}), "
                    "which is too large for a response code (codes must lie within ±2,147,483,647); recode the "
                    "responses to small integers (0 and 1 for a dichotomous model), or pass it in missing= if it "
                    "marks a missing answer"
                )
        if out_missing is not None:
            raw = np.where(out_missing, 0, raw)
        out = np.ascontiguousarray(raw, dtype=np.int32)
        if out_missing is not None:
            if out is raw:
                out = out.copy()
            out[out_missing] = -1
        return out
    if kind == "f":
        raw = raw.astype(np.float64, copy=False)  # float16/32 cannot hold the int32 limits compared below
        miss = np.isnan(raw)
        marked = _missing_mask(raw, missing, mask)
        if marked is not None:
            miss |= marked
        values = np.where(miss, -1.0, raw)
        bad = ~np.isfinite(values)
        if bad.any():
            i, j = np.argwhere(bad)[0]
            raise ResponseError(
                f"{name} hold the value {float(values[i, j])} ({_cell_phrase(i, j, item_names, person_ids)}); "
                "use NaN or a "
                "missing code for missing answers"
            )
        if values.size and (np.abs(values) > _INT32_MAX).any():
            raise ResponseError(f"{name} hold values too large for response codes; recode them to small integers")
        whole = np.floor(values)
        frac = values != whole
        if frac.any():
            i, j = np.argwhere(frac)[0]
            raise ResponseError(
                f"{name} hold the non-integer value {float(values[i, j])!r} "
                f"({_cell_phrase(i, j, item_names, person_ids)}); "
                "responses must be whole-number codes (0 and 1 for a dichotomous model), with NaN for missing"
            )
        return np.ascontiguousarray(whole, dtype=np.int32)
    if kind == "c":
        raise InputTypeError(f"{name} must be real numbers, not complex")
    raise InputTypeError(
        f"{name} must be numeric (integer or float codes, NaN for missing), but their element type is "
        f"{raw.dtype}; convert text codes to numbers first"
    )


def as_responses(
    data: Any,
    *,
    missing: Any = None,
    model: str | None = "2pl",
    item_names: Sequence[str] | None = None,
    name: str = "responses",
    check: bool = True,
    n_items: int | None = None,
    id_hint: str | None = None,
) -> Responses:
    """Convert response data once into the int32 matrix the kernels need, and check it.

    Parameters
    ----------
    data : array-like, pandas.DataFrame, numpy.ma.MaskedArray or Responses
        Persons in rows, items in columns.  Integer or float codes; NaN,
        masked entries, negative codes and the codes given in ``missing`` are
        missing answers.  A DataFrame's column names become the item names and
        its index the person ids.
    missing : number or sequence of numbers, optional
        Codes that mean "not answered" (for instance 9).
    model : str or None, default "2pl"
        For the dichotomous models ("1pl", "2pl", "3pl") every non-missing code
        must be 0 or 1.  ``None`` skips the code check.
    item_names : sequence of str, optional
        Names for the columns (overrides DataFrame column names).
    name : str, default "responses"
        How the data are called in messages.
    check : bool, default True
        Report items nobody answered, items without variance, persons who
        answered nothing and a possibly transposed matrix (as
        :class:`DataWarning`).
    n_items : int, optional
        Required number of columns (for scoring with a fitted model).
    id_hint : str, optional
        How the calling function takes an id or group column (for instance
        "or pass it as groups="), added to the message about text columns.

    Returns
    -------
    Responses
        The checked matrix with item names and person ids.

    Raises
    ------
    ResponseError
        Codes other than 0/1 for a dichotomous model, non-integer or infinite
        values, a matrix that is not 2-D or is empty, or the wrong number of
        items.
    InputTypeError
        Text or other non-numeric data.
    """
    if isinstance(data, Responses):
        names = tuple(data.item_names) if item_names is None else tuple(str(s) for s in item_names)
        person_ids = data.person_ids
        matrix = data.matrix
        if missing is not None:
            matrix = _to_int32(matrix, None, _missing_codes(missing), name)
    else:
        codes = _missing_codes(missing)
        mask = None
        names_from_data: list[str] | None = None
        person_ids = None
        if _is_dataframe(data):
            names_from_data = [str(c) for c in data.columns]
            index = data.index
            if not (type(index).__name__ == "RangeIndex" and index.start == 0 and index.step == 1):
                person_ids = np.asarray(index)
            complex_columns = [str(c) for c, d in zip(data.columns, data.dtypes) if getattr(d, "kind", "") == "c"]
            if complex_columns:
                raise InputTypeError(f"{name} must be real numbers; the DataFrame's columns "
                                     f"{_names_list(complex_columns)} hold complex numbers")
            try:
                raw = data.to_numpy(dtype=np.float64, na_value=np.nan)
            except (TypeError, ValueError):
                text = _non_numeric_columns(data)
                if not text:
                    raise InputTypeError(f"{name} must be numbers; the DataFrame does not convert to numbers"
                                         ) from None
                listed = ", ".join(repr(c) for c in text[:8]) + (" ..." if len(text) > 8 else "")
                they = "it holds" if len(text) == 1 else "they hold"
                raise InputTypeError(
                    f"the DataFrame's column{'s' if len(text) != 1 else ''} {listed} "
                    f"{'is' if len(text) == 1 else 'are'} not numeric ({they} text or other values, not "
                    f"response codes); drop {'it' if len(text) == 1 else 'them'} "
                    f"(responses.drop(columns=[{listed}])), or make an id column the index "
                    f"(index_col={text[0]!r} in pandas.read_csv, or responses.set_index({text[0]!r}))"
                    + (f"; {id_hint}" if id_hint else "")
                ) from None
        elif np.ma.isMaskedArray(data):
            raw = np.ma.getdata(data)
            mask = np.ma.getmaskarray(data)
        else:
            try:
                raw = np.asarray(data)
            except ValueError:
                raise ResponseError(
                    f"{name} rows differ in length; give every person one entry per item (NaN for missing)"
                ) from None
            if raw.dtype == object:
                try:
                    raw = raw.astype(np.float64)
                except (TypeError, ValueError):
                    raise InputTypeError(
                        f"{name} must be numbers (integer or float codes, NaN or None for missing); "
                        "found entries that are not numbers"
                    ) from None
        if raw.ndim != 2:
            raise ResponseError(
                f"{name} must be a 2-D matrix with persons in rows and items in columns, "
                f"but has {raw.ndim} dimension{'s' if raw.ndim != 1 else ''}"
                + ("; for one person pass [row], for one item pass column[:, None]" if raw.ndim == 1 else "")
            )
        if mask is not None and mask.shape != raw.shape:
            mask = np.broadcast_to(mask, raw.shape)
        if item_names is not None:
            names = tuple(str(s) for s in item_names)
        elif names_from_data is not None:
            names = tuple(names_from_data)
        else:
            names = tuple(f"item{j + 1}" for j in range(raw.shape[1]))
        given = item_names is not None or names_from_data is not None
        matrix = _to_int32(raw, mask, codes, name, names if given and len(names) == raw.shape[1] else None,
                           person_ids)

    n_persons, n_cols = matrix.shape
    if n_items is not None and n_cols != n_items:
        if n_persons == n_items:
            raise ResponseError(
                f"{name} look transposed (the model's {n_items} items in rows): pass {name}.T. As given they "
                f"have {n_cols} items (columns) but the model has {n_items}")
        raise ResponseError(f"{name} have {n_cols} items (columns) but the model has {n_items}")
    if len(names) != n_cols:
        raise ResponseError(f"{len(names)} item names were given for {n_cols} items; give one name per column")
    if len(set(names)) != len(names):
        dup = sorted({s for s in names if names.count(s) > 1})
        raise ResponseError(f"item names must be unique; repeated: {_names_list(dup)}")
    if n_persons == 0 or n_cols == 0:
        raise ResponseError(f"{name} are empty (shape {n_persons} x {n_cols}); persons in rows, items in columns")

    lo = int(matrix.min())
    hi = int(matrix.max())
    if model is not None and model in DICHOTOMOUS_MODELS and hi > 1:
        found = np.unique(matrix[matrix >= 0])
        phrase = _codes_phrase(found.tolist())
        if set(found.tolist()) == {1, 2}:
            fix = f"for a dichotomous model recode them to 0 and 1 (for example {name} - 1)"
        else:
            extra = [int(c) for c in found if c > 1]
            fix = (
                f"for a dichotomous model every answer must be 0 or 1; if {_codes_phrase(extra)} "
                f"mark{'s' if len(extra) == 1 else ''} a missing answer, pass missing={extra[0] if len(extra) == 1 else extra}"
                ", otherwise recode to 0 and 1"
            )
        raise ResponseError(f"{name} hold {phrase}; {fix}")

    if check:
        report_problems(matrix, names, lo, model, n_items is None, person_ids=person_ids)
    return Responses(matrix=matrix, item_names=names, person_ids=person_ids)


def item_counts(matrix: np.ndarray, lo: int | None = None) -> tuple[np.ndarray, np.ndarray, np.ndarray | None]:
    """Per-item answered and correct counts, and the per-person 'answered anything' mask.

    Parameters
    ----------
    matrix : numpy.ndarray
        int32 response matrix, negative = missing, codes 0/1.
    lo : int, optional
        Smallest entry, if already known.

    Returns
    -------
    answered, correct : numpy.ndarray
        int64 per item.
    person_any : numpy.ndarray or None
        Boolean per person, or None when nothing is missing.
    """
    if lo is None:
        lo = int(matrix.min()) if matrix.size else 0
    if lo >= 0:
        answered = np.full(matrix.shape[1], matrix.shape[0], dtype=np.int64)
        correct = np.count_nonzero(matrix == 1, axis=0).astype(np.int64)
        return answered, correct, None
    given = matrix >= 0
    answered = np.count_nonzero(given, axis=0).astype(np.int64)
    correct = np.count_nonzero(matrix == 1, axis=0).astype(np.int64)
    return answered, correct, np.asarray(given.any(axis=1))


def report_problems(matrix: np.ndarray, names: tuple[str, ...], lo: int, model: str | None,
                    may_be_transposed: bool, items: bool = True, stacklevel: int = 3,
                    person_ids: np.ndarray | None = None) -> None:
    """Warn (DataWarning) about a possibly transposed matrix, empty or constant items, empty persons.

    With ``items=False`` (the caller rejects empty and constant items itself,
    as a fit does) a matrix with more items than persons whose items would be
    rejected is an error whose first sentence says it looks transposed: that
    is then the likely cause of the rejection, and ``responses.T`` the fix.

    Parameters
    ----------
    matrix : numpy.ndarray
        Converted int32 responses.
    names : tuple of str
        Item names.
    lo : int
        Smallest entry of ``matrix``.
    model : str or None
        Item checks are made for dichotomous models only.
    may_be_transposed : bool
        Whether to warn when there are more items than persons.
    items : bool, default True
        Whether to warn about items nobody answered or without variance.
    stacklevel : int
        Passed to :func:`warnings.warn`.
    person_ids : numpy.ndarray, optional
        Row labels, used to name persons in messages.

    Raises
    ------
    ResponseError
        A likely transposed matrix whose items a fit would reject (``items=False``).
    """
    n_persons, n_cols = matrix.shape
    if may_be_transposed and n_cols > n_persons and not items and model in DICHOTOMOUS_MODELS:
        _refuse_if_transposed(matrix, names)
    if may_be_transposed and n_cols > n_persons:
        warnings.warn(
            f"the responses have more items ({n_cols}) than persons ({n_persons}); if persons are in "
            "columns, pass the transposed matrix (responses.T)",
            DataWarning,
            stacklevel=stacklevel,
        )
    if model is None or model not in DICHOTOMOUS_MODELS:
        return
    answered, correct, person_any = item_counts(matrix, lo)
    nobody = [names[j] for j in np.flatnonzero(answered == 0)]
    if nobody and items:
        warnings.warn(f"nobody answered the items {_names_list(nobody)}", DataWarning, stacklevel=stacklevel)
    flat = [names[j] for j in np.flatnonzero((answered > 0) & ((correct == 0) | (correct == answered)))]
    if flat and items:
        warnings.warn(
            f"every answer to the items {_names_list(flat)} is the same (no variance); their "
            "parameters cannot be estimated from these data",
            DataWarning,
            stacklevel=stacklevel,
        )
    if person_any is not None and not person_any.all():
        rows = np.flatnonzero(~person_any)
        warnings.warn(
            f"{rows.size} person{'s' if rows.size != 1 else ''} answered no item "
            f"({_row_phrase(rows[:8].tolist(), person_ids)}{' ...' if rows.size > 8 else ''}); "
            "they carry no information",
            DataWarning,
            stacklevel=stacklevel,
        )


def _refuse_if_transposed(matrix: np.ndarray, names: tuple[str, ...]) -> None:
    """Raise the fit's own item error, led by the likely cause: persons and items swapped."""
    from ._dichotomous_fit import check_items  # the fit's item rules; imported late (it imports this module)

    try:
        check_items(matrix, names)
    except ResponseError as exc:
        n_persons, n_cols = matrix.shape
        raise ResponseError(
            f"the responses look transposed ({n_persons} rows, {n_cols} columns: more items than persons); "
            f"if persons are in columns, pass responses.T. As given: {exc}"
        ) from None


def as_parameter(values: ArrayLike, n_items: int, name: str) -> np.ndarray:
    """Convert item parameters to a float64 vector of length ``n_items`` and check them.

    Parameters
    ----------
    values : array-like or scalar
        One value per item; a scalar is used for every item.
    n_items : int
        Required length.
    name : str
        Parameter name used in messages.

    Returns
    -------
    numpy.ndarray
        float64, C-contiguous, shape (n_items,).

    Raises
    ------
    ParameterError
        Wrong length, more than one dimension, non-numeric, NaN or infinite values.
    """
    try:
        arr = np.asarray(values, dtype=np.float64)
    except (TypeError, ValueError):
        raise ParameterError(f"{name} must be numbers, one per item") from None
    if arr.ndim == 0:
        arr = np.full(n_items, float(arr))
    if arr.ndim != 1:
        raise ParameterError(f"{name} must be a 1-D vector with one value per item, but has shape {arr.shape}")
    if arr.shape[0] != n_items:
        raise ParameterError(f"{name} has {arr.shape[0]} values but there are {n_items} items; give one value per item")
    bad = ~np.isfinite(arr)
    if bad.any():
        idx = np.flatnonzero(bad)
        raise ParameterError(
            f"{name} has NaN or infinite values for item{'s' if idx.size != 1 else ''} "
            f"{_names_list([str(i + 1) for i in idx])} (item 1 is the first); "
            "every parameter must be a finite number"
        )
    return np.ascontiguousarray(arr)
