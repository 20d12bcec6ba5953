"""Scoring, simulation and calibration of response data held as Dask collections.

The kernels are stateless functions of arrays, so the distributed path is a
thin schedule over them: the persons are split into row chunks (all items in
one column chunk), and

* scoring and simulation apply the single-process call to each chunk with
  ``map_blocks``.  Every person is scored on their own, and every stochastic
  kernel seeds person (or run) ``i`` from ``seed`` plus an offset of ``i``, so
  a chunk starting at row ``r0`` is called with the seed shifted by the
  offset of ``r0``: the result is bit for bit that of one call on the whole
  matrix, whatever the chunking and whichever worker computes which chunk.
* calibration runs the E-step of the single-process fit on each chunk
  (expected counts r and n per item and node, and the chunk's marginal
  log-likelihood), adds the chunks' results in a tree reduction, and hands the
  sums to the single-process EM driver on the client: the same M-step,
  bounds, safeguards, acceleration and stopping rules.  The only difference
  from the single-process fit is the order in which the person sums are
  added (chunk by chunk, then across chunks), which changes the last bits of
  the counts and so the estimates by far less than their standard errors
  (about 1e-12 on well-conditioned data).

Everything here runs on whatever scheduler Dask uses: a
``dask.distributed.Client`` connected to a cluster, a ``LocalCluster``, or
Dask's local threads when no client exists.
"""

from __future__ import annotations

import sys
import warnings
from pathlib import Path
from typing import TYPE_CHECKING, Any, Sequence

import numpy as np

from ._dasktypes import DaskResponses, is_dask_collection
from ._intake import DICHOTOMOUS_MODELS, _names_list, as_responses, item_counts
from ._checks import check_count, install_hint
from .errors import (DataWarning, InputTypeError, KorvaneIRTError, MissingDependencyError, ParameterError,
                     ResponseError)

if TYPE_CHECKING:  # pragma: no cover - typing only
    import dask.array

__all__ = [
    "DaskResponses",
    "as_dask_responses",
    "read_responses",
    "is_dask_collection",
    "item_summary",
    "fit",
    "score",
    "simulate",
    "simulate_cat",
    "ClusterError",
]

_SEED_MOD = 2**64
# The response simulation seeds person i from seed + i (the adaptive-test
# batch seeds run (p, r) from seed + 1000 p + r; see cat._run_seed).
_SIM_SEED_STRIDE = 1


class ClusterError(KorvaneIRTError, RuntimeError):
    """The Dask cluster lost workers or data so that a computation could not finish.

    Nothing is returned in that case: a result is either computed from every
    chunk or not at all.
    """


def _dask_array_module() -> Any:
    try:
        import dask.array as da
    except ImportError as exc:  # pragma: no cover - exercised only without dask
        raise MissingDependencyError(
            "working on Dask collections needs dask; " + install_hint("'dask[array,dataframe]' distributed pyarrow",
                                                                     "dask")
        ) from exc
    return da


# The hooks in the single-process entry points call this name.
_is_dask_array = is_dask_collection


def _convert_block(block: np.ndarray, missing: Any, model: str | None, name: str) -> np.ndarray:
    """The single-process intake applied to one row chunk (no data checks)."""
    if block.shape[0] == 0:
        return np.empty(block.shape, dtype=np.int32)
    return as_responses(block, missing=missing, model=model, name=name, check=False).matrix


def _rows_chunked(x: "dask.array.Array", name: str) -> "dask.array.Array":
    """Persons in row chunks of known size, all items in one column chunk."""
    if x.ndim != 2:
        raise ResponseError(
            f"{name} must be a 2-D matrix with persons in rows and items in columns, but has {x.ndim} dimensions"
        )
    x = _known_chunks(x)
    if len(x.chunks[1]) > 1:
        x = x.rechunk({1: -1})
    return x


def _summary_block(block: np.ndarray) -> np.ndarray:
    """Per chunk: answered and correct counts per item, then the number of blank persons."""
    answered, correct, person_any = item_counts(block) if block.size else (
        np.zeros(block.shape[1], np.int64), np.zeros(block.shape[1], np.int64), None)
    blank = 0 if person_any is None else int(np.count_nonzero(~person_any))
    return np.concatenate([answered, correct, [blank]]).astype(np.int64)[None, :]


def item_summary(matrix: "dask.array.Array") -> tuple[np.ndarray, np.ndarray, int]:
    """Answered and correct counts per item and the number of persons who answered nothing.

    Parameters
    ----------
    matrix : dask.array.Array
        int32 responses as in :class:`DaskResponses`.

    Returns
    -------
    answered, correct : numpy.ndarray
        int64 per item.
    blank : int
        Persons without any answer.
    """
    n_items = matrix.shape[1]
    width = 2 * n_items + 1
    parts = matrix.map_blocks(
        _summary_block,
        dtype=np.int64,
        chunks=((1,) * matrix.numblocks[0], (width,)),
        meta=np.empty((0, 0), dtype=np.int64),
    )
    total = _compute(parts.sum(axis=0, split_every=16), "counting the answers")
    return total[:n_items], total[n_items:2 * n_items], int(total[-1])


def _report(answered: np.ndarray, correct: np.ndarray, blank: int, n_persons: int,
            names: tuple[str, ...], model: str | None, items: bool = True) -> None:
    """The warnings of the single-process intake, from the counts of all chunks (item warnings if ``items``)."""
    n_items = len(names)
    if n_items > n_persons:
        warnings.warn(
            f"the responses have more items ({n_items}) than persons ({n_persons}); if persons are in "
            "columns, pass the transposed matrix (responses.T)",
            DataWarning,
            stacklevel=4,
        )
    if model is None or model not in DICHOTOMOUS_MODELS:
        return
    nobody = [names[j] for j in np.flatnonzero(answered == 0)]
    if nobody and items:
        warnings.warn(f"nobody answered the items {_names_list(nobody)}", DataWarning, stacklevel=4)
    flat = [names[j] for j in np.flatnonzero((answered > 0) & ((correct == 0) | (correct == answered)))]
    if flat and items:
        warnings.warn(
            f"every answer to the items {_names_list(flat)} is the same (no variance); their "
            "parameters cannot be estimated from these data",
            DataWarning,
            stacklevel=4,
        )
    if blank:
        warnings.warn(
            f"{blank} person{'s' if blank != 1 else ''} answered no item; they carry no information",
            DataWarning,
            stacklevel=4,
        )


def as_dask_responses(
    data: Any,
    *,
    missing: Any = None,
    model: str | None = "2pl",
    item_names: Sequence[str] | None = None,
    name: str = "responses",
    check: bool = True,
    n_items: int | None = None,
) -> DaskResponses:
    """Convert a Dask array or DataFrame of responses like :func:`~korvane_irt.as_responses`.

    The conversion runs lazily, chunk by chunk, with the single-process
    intake: NaN, negative codes and the codes in ``missing`` become -1, and for
    a dichotomous model a code other than 0 or 1 raises the same
    :class:`~korvane_irt.ResponseError` when the chunk holding it is computed.

    Parameters
    ----------
    data : dask.array.Array, dask.dataframe.DataFrame or DaskResponses
        Persons in rows, items in columns.  A DataFrame's column names become
        the item names.
    missing : number or sequence of numbers, optional
        Codes that mean "not answered" (for instance 9).
    model : str or None, default "2pl"
        For "1pl", "2pl" and "3pl" every non-missing code must be 0 or 1.
    item_names : sequence of str, optional
        Names for the columns.
    name : str, default "responses"
        How the data are called in messages.
    check : bool, default True
        Count the answers once over all chunks (one pass over the data) and
        warn, as the single-process intake does, about items nobody answered,
        items without variance, persons with no answer and a matrix that may
        be transposed.
    n_items : int, optional
        Required number of columns (scoring with a fitted model).

    Returns
    -------
    DaskResponses
        The lazily converted matrix with its item names.

    Raises
    ------
    ResponseError
        A matrix that is not 2-D or is empty, the wrong number of items or of
        item names.
    InputTypeError
        ``data`` is not a Dask collection.
    """
    if isinstance(data, DaskResponses):
        matrix, names, ids = data.matrix, data.item_names, data.person_ids
        if missing is not None:
            matrix = matrix.map_blocks(_convert_block, missing, model, name, dtype=np.int32,
                                       meta=np.empty((0, 0), np.int32))
    else:
        da = _dask_array_module()
        ids = None
        names = None
        if not isinstance(data, da.Array):
            dd = sys.modules.get("dask.dataframe")
            if dd is None or not isinstance(data, dd.DataFrame):
                raise InputTypeError(f"{name} must be a Dask array or DataFrame here, not {type(data).__name__}")
            names = tuple(str(c) for c in data.columns)
            data = _frame_to_array(data)
        x = _rows_chunked(data, name)
        matrix = x.map_blocks(_convert_block, missing, model, name, dtype=np.int32,
                              meta=np.empty((0, 0), np.int32))
    if item_names is not None:
        names = tuple(str(s) for s in item_names)
    elif names is None:
        names = tuple(f"item{j + 1}" for j in range(matrix.shape[1]))
    n_persons, n_cols = matrix.shape
    if len(names) != n_cols:
        raise ResponseError(f"{len(names)} item names were given for {n_cols} items; give one name per column")
    if len(set(names)) != len(names):
        dup = sorted({s for s in names if names.count(s) > 1})
        raise ResponseError(f"item names must be unique; repeated: {_names_list(dup)}")
    if n_items is not None and n_cols != n_items:
        raise ResponseError(f"{name} have {n_cols} items (columns) but the model has {n_items}")
    if n_persons == 0 or n_cols == 0:
        raise ResponseError(f"{name} are empty (shape {n_persons} x {n_cols}); persons in rows, items in columns")
    if check:
        answered, correct, blank = item_summary(matrix)
        _report(answered, correct, blank, n_persons, names, model)
    return DaskResponses(matrix=matrix, item_names=names, person_ids=ids)


def _frame_to_array(frame: Any) -> "dask.array.Array":
    """A Dask DataFrame of codes as a float64 Dask array with NaN for missing, rows of known count."""
    return _known_chunks(frame.astype("float64").to_dask_array())


def _known_chunks(x: "dask.array.Array") -> "dask.array.Array":
    """The array with its row chunk sizes computed (one pass over the data) if they are unknown."""
    if any(np.isnan(c) for c in x.chunks[0]):
        try:
            x = x.compute_chunk_sizes()
        except _cluster_errors() as exc:
            raise ClusterError(f"the Dask cluster could not count the rows: {type(exc).__name__}: {exc}") from exc
    return x


def read_responses(
    path: str | Path | Sequence[str | Path],
    items: Sequence[str] | None = None,
    *,
    id_column: str | None = None,
    missing: Any = None,
    model: str | None = "2pl",
    file_format: str | None = None,
    blocksize: str | int | None = "64MB",
    check: bool = True,
    storage_options: dict[str, Any] | None = None,
) -> DaskResponses:
    """Read responses, one row per examinee, from Parquet or CSV files into a Dask array.

    Parameters
    ----------
    path : str, Path or sequence of them
        A file, a directory of Parquet files, or a glob pattern such as
        ``"responses-*.csv"``; any URL that Dask understands (``s3://...``)
        works with ``storage_options``.
    items : sequence of str, optional
        The item columns, in the order wanted.  Default: every column except
        ``id_column``.
    id_column : str, optional
        A column of examinee ids, returned as ``person_ids``.
    missing : number or sequence of numbers, optional
        Codes that mean "not answered" (for instance 9); empty cells and NaN
        are missing anyway.
    model : str or None, default "2pl"
        As in :func:`as_dask_responses`.
    file_format : {"parquet", "csv"}, optional
        Default: from the file name (``.parquet``/``.pq`` or a directory is
        Parquet, anything else CSV).
    blocksize : str or int, default "64MB"
        Bytes of CSV per row chunk (Parquet chunks follow its row groups).
    check : bool, default True
        As in :func:`as_dask_responses` (one pass over the data).
    storage_options : dict, optional
        Passed to Dask's readers for remote file systems.

    Returns
    -------
    DaskResponses
        Lazily read and converted responses; the row chunks follow the file
        partitions.

    Raises
    ------
    ResponseError
        A missing file, a file of the other format, a CSV whose rows differ
        in length, item or id columns that the file does not have, or any
        other failure of the readers (the reader's exception is ``__cause__``).
    InputTypeError
        Item columns that hold text (an id column not given as ``id_column``).
    ParameterError
        An unknown ``file_format``, a ``blocksize`` below one byte or not a
        size, a file name holding a null byte.

    Examples
    --------
    >>> data = read_responses("responses/*.parquet", items=[f"q{j}" for j in range(1, 51)],
    ...                       id_column="student", missing=9)          # doctest: +SKIP
    >>> model = korvane_irt.fit(data, "2pl")                           # doctest: +SKIP
    """
    _dask_array_module()
    if isinstance(path, (list, tuple)):
        if not path:
            raise ParameterError("path is an empty list; give at least one file")
        for odd in path:
            if not isinstance(odd, (str, Path)):
                raise InputTypeError(f"path lists {type(odd).__name__} {odd!r}; give file names (str or "
                                     "pathlib.Path)")
        paths: str | list[str] = [str(p) for p in path]
    elif isinstance(path, (str, Path)):
        paths = str(path)
    else:
        raise InputTypeError(f"path must be a file name, a pattern or a list of them, not {type(path).__name__}")
    for name in paths if isinstance(paths, list) else [paths]:
        if "\x00" in name:
            raise ParameterError(f"the file name {name!r} holds a null byte, which no file name may contain; "
                                 "check how the name was built")
    first = paths[0] if isinstance(paths, list) else paths
    fmt = file_format
    if fmt is None:
        fmt = "parquet" if first.endswith((".parquet", ".pq")) or Path(first).is_dir() else "csv"
    if fmt not in ("parquet", "csv"):
        raise ParameterError(f"file_format must be 'parquet' or 'csv', not {fmt!r}")
    if fmt == "csv":
        blocksize = _check_blocksize(blocksize)
    for name in paths if isinstance(paths, list) else [paths]:
        _check_local_file(name, fmt)
    try:
        return _read_responses(paths, fmt, first, items, id_column, missing, model, blocksize, check,
                               storage_options)
    except KorvaneIRTError:
        raise
    except Exception as exc:  # pandas', pyarrow's, fsspec's or Python's own: say what went wrong with which file
        raise ResponseError(_read_failure(first, fmt, exc)) from exc


_PARQUET_MAGIC = b"PAR1"
_GLOB = set("*?[")


def _check_blocksize(blocksize: Any) -> Any:
    """None, a positive number of bytes, or a size such as "64MB"."""
    if blocksize is None:
        return None
    if isinstance(blocksize, str):
        from dask.utils import parse_bytes

        try:
            size = parse_bytes(blocksize)
        except (TypeError, ValueError):
            raise ParameterError(f"blocksize must be a number of bytes or a size such as '64MB', not {blocksize!r}"
                                 ) from None
    elif isinstance(blocksize, (int, np.integer)) and not isinstance(blocksize, bool):
        size = int(blocksize)
    else:
        raise ParameterError(f"blocksize must be a number of bytes or a size such as '64MB', not {blocksize!r}")
    if size < 1:
        raise ParameterError(f"blocksize must be at least 1 byte (for instance '64MB'), not {blocksize!r}; "
                             "None reads every file as one block")
    return blocksize


def _check_local_file(name: str, fmt: str) -> None:
    """A local file that does not exist, or whose first bytes say it is of the other format, is an error."""
    if "://" in name or _GLOB & set(name):
        return  # remote files and patterns are for Dask's readers to resolve
    file = Path(name)
    if not file.exists():
        raise ResponseError(f"there is no file {name!r} (looked in {Path.cwd()}); check the name and the "
                            "current directory") from FileNotFoundError(name)
    if not file.is_file():
        return
    try:
        with open(file, "rb") as fh:
            head = fh.read(4)
    except OSError as exc:
        raise ResponseError(f"cannot open {name!r}: {exc.strerror or exc}") from exc
    if fmt == "csv" and head == _PARQUET_MAGIC:
        raise ResponseError(f"{name!r} is a Parquet file, not CSV; pass file_format='parquet' "
                            "(or name it .parquet)")
    if fmt == "parquet" and head != _PARQUET_MAGIC:
        raise ResponseError(f"{name!r} is not a Parquet file (it does not start with the Parquet marker); "
                            "if it is CSV, pass file_format='csv'")


def _read_failure(name: str, fmt: str, exc: BaseException) -> str:
    """The message for a reader's own exception: the file, what was expected, what the reader found."""
    detail = str(exc).strip().splitlines()
    found = detail[-1] if detail else type(exc).__name__
    text = str(exc)
    if "Expected" in text and "fields" in text:
        return (f"the rows of {name!r} have different numbers of fields ({found.split('error: ')[-1]}); a CSV "
                "file of responses needs one value per column in every row (empty for missing)")
    if "could not convert string to float" in text or "Unable to parse string" in text:
        return (f"a column of {name!r} read as items holds text ({found.split('Message: ')[-1]}); pass the id "
                "column as id_column=, or list the item columns in items=")
    if isinstance(exc, UnicodeDecodeError):
        return (f"{name!r} is not a text CSV file (it holds bytes that are not UTF-8); for Parquet pass "
                "file_format='parquet'")
    if isinstance(exc, FileNotFoundError) or "resolved to no files" in text:
        return f"no file matches {name!r}; check the name and the current directory ({Path.cwd()})"
    what = "a Parquet file (or directory of them)" if fmt == "parquet" else "a CSV file with a header row"
    return f"cannot read {name!r} as {what}: {type(exc).__name__}: {found}"


def _read_responses(paths: str | list[str], fmt: str, first: str, items: Sequence[str] | None,
                    id_column: str | None, missing: Any, model: str | None, blocksize: Any, check: bool,
                    storage_options: dict[str, Any] | None) -> DaskResponses:
    import dask.dataframe as dd

    if fmt == "parquet":
        frame = dd.read_parquet(paths, storage_options=storage_options)
    else:
        frame = dd.read_csv(paths, blocksize=blocksize, storage_options=storage_options)
    columns = [str(c) for c in frame.columns]
    wanted = [str(c) for c in items] if items is not None else [c for c in columns if c != id_column]
    absent = [c for c in wanted + ([id_column] if id_column is not None else []) if c not in columns]
    if absent:
        raise ResponseError(
            f"the file has no column{'s' if len(absent) > 1 else ''} {_names_list(absent)}; "
            f"its columns are {_names_list(columns, 12)}"
        )
    from pandas.api.types import is_bool_dtype, is_numeric_dtype

    dtypes = dict(zip(columns, frame.dtypes))
    text = [c for c in wanted if not (is_numeric_dtype(dtypes[c]) or is_bool_dtype(dtypes[c]))]
    if text:
        listed = ", ".join(repr(c) for c in text[:8])
        raise InputTypeError(
            f"the column{'s' if len(text) > 1 else ''} {listed} of {first!r} "
            f"{'are' if len(text) > 1 else 'is'} not numeric, so cannot be items; pass an id column as "
            f"id_column={text[0]!r}, or list the item columns in items="
        )
    if fmt == "csv":
        # Read every item column as float64: an integer column with empty
        # cells in a later block would otherwise break the type guessed from
        # the first block.
        frame = dd.read_csv(paths, blocksize=blocksize, storage_options=storage_options,
                            usecols=wanted + ([id_column] if id_column is not None else []),
                            dtype={c: "float64" for c in wanted})
    # The row counts of the partitions are found from the arrays themselves:
    # Dask may merge small files into one partition when it optimises the
    # graph, so counts taken from the frame beforehand need not match.
    codes = _frame_to_array(frame[wanted])
    ids = None
    if id_column is not None:
        with warnings.catch_warnings():
            # text ids become an object array; Dask says so for every call
            warnings.filterwarnings("ignore", message=".*extension dtypes", category=UserWarning)
            ids = _known_chunks(frame[id_column].to_dask_array()).rechunk((codes.chunks[0],))
    out = as_dask_responses(codes, missing=missing, model=model, item_names=wanted, check=check)
    return DaskResponses(matrix=out.matrix, item_names=out.item_names, person_ids=ids)


def _cluster_errors() -> tuple[type[BaseException], ...]:
    """Exceptions by which Dask reports lost workers, lost data or a closed connection."""
    errors: list[type[BaseException]] = []
    try:
        from distributed import CancelledError, TimeoutError as DaskTimeout
        from distributed.comm.core import CommClosedError
        from distributed.scheduler import KilledWorker

        errors += [CancelledError, DaskTimeout, CommClosedError, KilledWorker]
        try:
            from distributed.client import FutureCancelledError

            errors.append(FutureCancelledError)
        except ImportError:  # older distributed
            pass
    except ImportError:
        pass
    from concurrent.futures import CancelledError as FuturesCancelled

    errors += [FuturesCancelled, ConnectionError]
    return tuple(errors)


def _compute(collection: Any, what: str) -> Any:
    """Compute one Dask collection, turning a lost worker or lost data into :class:`ClusterError`."""
    try:
        return collection.compute()
    except _cluster_errors() as exc:
        raise ClusterError(
            f"the Dask cluster could not finish {what}: {type(exc).__name__}: {str(exc).rstrip('.')}. Workers or their "
            "data were lost (a worker died, or the cluster was restarted) and Dask could not recompute "
            "them; nothing was returned. Check the workers' memory and logs, then run the call again"
        ) from exc


# ---------------------------------------------------------------------------
# Blockwise helpers


def _row_start(block_info: dict[Any, Any] | None) -> int:
    """Global index of the first row of the chunk that ``map_blocks`` is computing."""
    if block_info is None or 0 not in block_info:  # pragma: no cover - map_blocks always passes it here
        raise RuntimeError("the chunk's location is unknown")
    return int(block_info[0]["array-location"][0][0])


def _shifted_seed(seed: int, start: int, stride: int) -> int:
    """The seed of a call whose first task is task ``start`` of the whole run (wrapping like the kernels)."""
    return (seed + stride * start) % _SEED_MOD


def _as_rows(x: Any, name: str) -> "dask.array.Array":
    """A 1-D Dask array of abilities as float64 with chunks of known size."""
    da = _dask_array_module()
    if not isinstance(x, da.Array):
        raise InputTypeError(f"{name} must be a Dask array here, not {type(x).__name__}")
    if x.ndim != 1:
        raise ParameterError(f"{name} must be a 1-D array of abilities, but has {x.ndim} dimensions")
    x = _known_chunks(x)
    if x.shape[0] == 0:
        raise ParameterError(f"{name} is empty; give at least one ability")
    return x.astype(np.float64)


# ---------------------------------------------------------------------------
# Adaptive tests


# Columns of the packed per-run rows of a chunk of adaptive tests.
_CAT_FIXED = ("theta", "theta_hat", "se", "n_items", "stop", "band")


def _cat_block(theta: np.ndarray, design: Any, replications: int, label_table: np.ndarray,
               start: np.ndarray | None, block_info: dict[Any, Any] | None = None) -> np.ndarray:
    """The runs of the abilities of one chunk, packed as float64 rows: theta, theta_hat, se, n_items,
    stop code, band, then the items, the response codes, the estimates and the SEs of every step."""
    from ._cat_engine import run_engine
    from .cat import final_bands, response_codes

    first = _row_start(block_info)
    L = design.max_items
    width = len(_CAT_FIXED) + 2 * L + 2 * (L + 1)
    n = theta.shape[0] * replications
    if n == 0:
        return np.empty((0, width))
    true = np.repeat(np.ascontiguousarray(theta, dtype=np.float64), replications)
    starts = np.full(n, design.parsed.start_theta) if start is None else np.repeat(start[first:first + theta.shape[0]],
                                                                                    replications)
    raw = run_engine(design.forms, design.parsed, max_items=L, true_theta=true, start_theta=starts,
                     exposure_k=design.exposure_k, eligibility=np.ones(design.forms.n_items), seed=design.base,
                     first=first * replications, simulate=True)
    out = np.empty((n, width))
    idx = np.arange(n)
    final = raw.length.astype(np.int64)
    out[:, 0] = true
    out[:, 1] = raw.theta[idx, final]
    out[:, 2] = raw.se[idx, final]
    out[:, 3] = raw.length
    out[:, 4] = raw.stop
    out[:, 5] = final_bands(raw.band, out[:, 1], design.parsed.cut_scores)
    c = len(_CAT_FIXED)
    out[:, c:c + L] = raw.items
    out[:, c + L:c + 2 * L] = response_codes(label_table, raw.items, raw.categories)
    out[:, c + 2 * L:c + 3 * L + 1] = raw.theta
    out[:, c + 3 * L + 1:] = raw.se
    return out


def _cat_sums_block(runs: np.ndarray, inner: np.ndarray, n_items: int, max_items: int,
                    se_target: float | None) -> np.ndarray:
    """One row: per ability bin the runs, sums of theta, errors, squared errors, lengths, finite SEs,
    infinite SEs and SEs meeting the target; then the count of every item given."""
    from ._cat_report import exposure_rates

    m = inner.size + 1
    true = runs[:, 0]
    groups = np.searchsorted(inner, true, side="right")
    err = runs[:, 1] - true
    se = runs[:, 2]
    finite = np.isfinite(se)
    met = np.zeros(se.size) if se_target is None else (se <= se_target).astype(np.float64)
    stats = [np.ones(true.size), true, err, err * err, runs[:, 3], np.where(finite, se, 0.0), (~finite) * 1.0,
             finite * 1.0, met]
    sums = np.stack([np.bincount(groups, w, minlength=m) for w in stats])
    c = len(_CAT_FIXED)
    items = runs[:, c:c + max_items].astype(np.int64)
    counts = exposure_rates(items, n_items) * runs.shape[0] if runs.shape[0] else np.zeros(n_items)
    return np.concatenate([sums.reshape(-1), counts])[None, :]


def simulate_cat(model: Any, theta: "dask.array.Array", *, replications: int | None = None, seed: int = 0,
                 bins: int | Any = 10, calibration_iterations: int = 50, calibration_examinees: int = 5000,
                 **rules: Any) -> Any:
    """Adaptive tests for true abilities held in a Dask array (see :func:`korvane_irt.simulate_cat`).

    The runs of each chunk of abilities are one call of the native engine
    with the examinee seeds the runs have in one in-process call, so every
    run is bit for bit the run of the single-process call.  Exposure counts
    and the conditional sums of the chunks are added in a tree; the
    Sympson-Hetter calibration (when needed) runs once on the client.  The
    item-eligibility and restricted methods update their state between
    examinees in order, so they run in process only.

    Returns
    -------
    CATResult
        The per-run arrays (``theta``, ``theta_hat``, ``se``, ``n_items``,
        ``administered``, ``responses``, the histories, ``replication``,
        ``abilities``) are Dask arrays, computed again when read; exposure,
        overlap and the conditional summary are computed.
    """
    da = _dask_array_module()
    from . import _cat_report as report
    from .cat import (STOP_NAMES, CATResult, _SIM_DEFAULTS, _count, _rules_of_runs, _start_thetas, check_seed,
                      label_table, prepare_design)
    from .cat import _bins as _cat_bins

    abilities = _as_rows(theta, "theta")
    replications = _count(1 if replications is None else replications, "replications", 1)
    seed = check_seed(seed)
    n_total = abilities.shape[0]
    start = rules.get("start_theta", 0.0)
    start_runs = None
    if np.ndim(start) != 0:
        start_value, per_run = _start_thetas(start, n_total, 1)
        start_runs = per_run
        start = start_value
    rules = {**_SIM_DEFAULTS, **rules, "start_theta": start}
    design = prepare_design(model, rules, seed=seed, calibration_iterations=calibration_iterations,
                            calibration_examinees=calibration_examinees)
    if design.parsed.exposure in ("eligibility", "restricted"):
        raise ParameterError(f"exposure={design.parsed.exposure!r} updates its state from one examinee to the "
                             "next; simulate it in process (pass a NumPy array of abilities)")
    finite = _compute(da.isfinite(abilities).all(), "checking the abilities")
    if not finite:
        raise ParameterError("theta holds NaN or infinite abilities; give finite values")
    bank = design.forms.bank
    labels = label_table(bank)
    L, J = design.max_items, design.forms.n_items
    width = len(_CAT_FIXED) + 2 * L + 2 * (L + 1)
    runs = abilities.map_blocks(
        _cat_block, design, replications, labels, start_runs,
        new_axis=1, chunks=(tuple(c * replications for c in abilities.chunks[0]), (width,)),
        dtype=np.float64, meta=np.empty((0, 0), np.float64),
    )
    parsed_bins = _cat_bins(bins)
    if isinstance(parsed_bins, int):
        # Quantile bins: more bins than abilities would only repeat edges, so
        # there are at most as many bins as abilities (one each).
        n_bins = min(parsed_bins, n_total)
        edges = np.quantile(_compute(abilities, "gathering the abilities"), np.linspace(0.0, 1.0, n_bins + 1))
    else:
        edges = parsed_bins
    inner = np.unique(edges[1:-1])
    m = inner.size + 1
    target = design.parsed.se_target
    target = target if target is not None and np.isfinite(target) else None
    sums = runs.map_blocks(
        _cat_sums_block, inner, J, L, target, drop_axis=1, new_axis=1,
        chunks=((1,) * runs.numblocks[0], (9 * m + J,)), dtype=np.float64,
        meta=np.empty((0, 0), np.float64),
    )
    total = _compute(sums.sum(axis=0, split_every=16), "simulating the adaptive tests")
    stats = total[:9 * m].reshape(9, m)
    counts = total[9 * m:]
    used = stats[0] > 0
    n_runs = stats[0][used]
    with np.errstate(invalid="ignore", divide="ignore"):
        conditional = {
            "group_theta": stats[1][used] / n_runs,
            "n_runs": n_runs.astype(np.int64),
            "bias": stats[2][used] / n_runs,
            "rmse": np.sqrt(stats[3][used] / n_runs),
            "mean_items": stats[4][used] / n_runs,
            "mean_se": stats[5][used] / stats[7][used],
            "n_infinite_se": stats[6][used].astype(np.int64),
            "share_se_met": stats[8][used] / n_runs if target is not None else np.full(int(used.sum()), np.nan),
        }
    n_all = n_total * replications
    lengths_total = float(stats[4].sum())
    exposure = counts / n_all
    overlap = float((counts * (counts - 1.0)).sum() / ((n_all - 1) * lengths_total)) if n_all > 1 and lengths_total \
        else float("nan")
    c = len(_CAT_FIXED)
    parsed = design.parsed
    return CATResult(
        theta=runs[:, 0], theta_hat=runs[:, 1], se=runs[:, 2], n_items=runs[:, 3].astype(np.int32),
        replication=da.tile(da.arange(replications, dtype=np.int64), n_total),
        administered=runs[:, c:c + L].astype(np.int32), responses=runs[:, c + L:c + 2 * L].astype(np.int64),
        theta_history=runs[:, c + 2 * L:c + 3 * L + 1], se_history=runs[:, c + 3 * L + 1:],
        stop_reason=runs[:, 4].astype(np.int64).map_blocks(lambda x: STOP_NAMES[x], dtype=object),
        classification=runs[:, 5].astype(np.int32),
        seeds=(da.arange(n_all, dtype=np.uint64) + np.uint64(design.base)),
        exposure=exposure, overlap=overlap,
        exposure_parameters=design.exposure_k if parsed.exposure == "sympson-hetter" else None,
        calibration=design.calibration, eligibility=None, abilities=abilities, design="theta",
        conditional=conditional,
        rules=_rules_of_runs(parsed, bank.item_names,
                             design.exposure_k if parsed.exposure == "sympson-hetter" else None,
                             design.max_exposure), item_names=tuple(bank.item_names),
        se_target=parsed.se_target, min_items=parsed.min_items, max_items=L, replications=replications, seed=seed,
        bank_size=J, max_exposure=design.max_exposure, cut_scores=parsed.cut_scores,
    )


# ---------------------------------------------------------------------------
# Scoring and simulation


def _score_block(block: np.ndarray, model: Any, method: str, options: dict[str, Any]) -> np.ndarray:
    """The single-process scores of one chunk of persons: columns theta, se."""
    if block.shape[0] == 0:
        return np.empty((0, 2))
    scores = model.score(block, method=method, **options)
    return np.stack([scores.theta, scores.se], axis=1)


def score(
    model: Any,
    responses: Any,
    method: str = "eap",
    *,
    missing: Any = None,
    **options: Any,
) -> Any:
    """Scores of persons held in a Dask collection (see :meth:`IRTModel.score`).

    Each chunk of persons is scored by the single-process call (for EAP
    scores of a model over category tables, by the posterior kernel with the
    table computed once on the client), so every person's estimate and
    standard error are bit for bit those of one call on the whole matrix.

    Parameters
    ----------
    model : IRTModel
        The fitted or known model.
    responses : dask.array.Array, dask.dataframe.DataFrame or DaskResponses
        Persons in row chunks, the model's items in columns.
    method : {"eap", "map", "wle", "eapsum"}, default "eap"
        As in :meth:`IRTModel.score`.
    missing : number or sequence, optional
        Codes that mean "not answered".
    **options
        ``n_quadpts``, ``theta_range``, ``tol`` as in :meth:`IRTModel.score`.

    Returns
    -------
    Scores
        ``theta`` and ``se`` are lazy Dask arrays chunked like the rows;
        ``dask.compute(scores.theta, scores.se)`` computes both in one pass.
    """
    from ._model import Scores

    # Options are checked here, once, by scoring one row: unanswered, or for a
    # model over category tables each item's lowest code (a row without
    # answers has no sum-score table there).
    bank = getattr(model, "bank", None)
    row = np.full((1, model.n_items), -1, dtype=np.int32)
    if bank is not None:
        row[0] = [lab[0] for lab in bank.labels]
    probe = model.score(row, method=method, **options)
    names = None
    if not isinstance(responses, DaskResponses) and not _is_dask_frame(responses):
        names = model.item_names
    resp = as_dask_responses(responses, missing=missing, model=model.kind if bank is None else None,
                             n_items=model.n_items, item_names=names, check=False)
    if resp.item_names != tuple(model.item_names):
        raise ResponseError(
            f"the columns of the responses ({_names_list(resp.item_names, 5)}) are not the model's items "
            f"({_names_list(tuple(model.item_names), 5)}); select and order the columns as in the model"
        )
    if bank is not None and probe.method == "eap":
        block_args: tuple[Any, ...] = (_eap_block, model, *_eap_grid(model, options))
    else:
        block_args = (_score_block, model, probe.method, options)
    out = resp.matrix.map_blocks(
        *block_args, chunks=(resp.matrix.chunks[0], (2,)), dtype=np.float64, meta=np.empty((0, 0), np.float64),
    )
    return Scores(theta=out[:, 0], se=out[:, 1], method=probe.method, person_ids=resp.person_ids)


def _eap_grid(model: Any, options: dict[str, Any]) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """The log category table, normalised log prior and nodes of the model's own EAP for these options."""
    from ._quadrature import DEFAULT_LIMIT

    n = options.get("n_quadpts")
    lo, hi = (float(v) for v in options.get("theta_range", (-DEFAULT_LIMIT, DEFAULT_LIMIT)))
    nodes, log_prior = model._grid(model.n_quadpts if n is None else n, lo, hi)
    return model.bank.log_table(nodes), log_prior - np.log(np.sum(np.exp(log_prior))), nodes


def _eap_block(block: np.ndarray, model: Any, table: np.ndarray, log_prior: np.ndarray,
               nodes: np.ndarray) -> np.ndarray:
    """EAP and posterior SD of one chunk of persons of a model over category tables: columns theta, se."""
    from ._sources import posterior_summary

    if block.shape[0] == 0:
        return np.empty((0, 2))
    _, theta, sd = posterior_summary(model._categories(block), table, model.bank.offsets, log_prior, nodes)
    return np.stack([theta, sd], axis=1)


def _is_dask_frame(data: Any) -> bool:
    dd = sys.modules.get("dask.dataframe")
    return dd is not None and isinstance(data, dd.DataFrame)


def _simulate_block(theta: np.ndarray, model: Any, seed: int, block_info: dict[Any, Any] | None = None) -> np.ndarray:
    """Responses of one chunk of persons, seeded as rows ``r0, r0 + 1, ...`` of the whole call."""
    if theta.shape[0] == 0:
        return np.empty((0, model.n_items), dtype=np.int32)
    return model.simulate(theta, seed=_shifted_seed(seed, _row_start(block_info), _SIM_SEED_STRIDE))


def simulate(model: Any, theta: "dask.array.Array", seed: int = 0) -> "dask.array.Array":
    """Responses of persons whose abilities are a Dask array (see :meth:`IRTModel.simulate`).

    Person ``i`` (global row index) draws from the stream of ``seed + i``, so
    the matrix is bit for bit that of one call, whatever the chunking.

    Parameters
    ----------
    model : IRTModel
        The model to simulate from.
    theta : dask.array.Array
        One ability per person (1-D), in chunks.
    seed : int, default 0
        Seed of the whole matrix.

    Returns
    -------
    dask.array.Array
        int32 (n_persons, n_items), row chunks as ``theta``, one column chunk.
    """
    from .cat import check_seed

    seed = check_seed(seed)
    t = _as_rows(theta, "theta")
    return t.map_blocks(
        _simulate_block, model, seed, new_axis=1, chunks=(t.chunks[0], (model.n_items,)),
        dtype=np.int32, meta=np.empty((0, 0), np.int32),
    )


# ---------------------------------------------------------------------------
# Calibration


def _fit_block(block: np.ndarray, what: str, kind: str, params: np.ndarray, nodes: np.ndarray,
               weights: np.ndarray) -> np.ndarray:
    """One chunk's share of an E-step, flattened into one row: r, n, log-likelihood[, information].

    ``what`` is "estep" (expected counts and marginal log-likelihood) or
    "information" (the same plus the chunk's part of the observed
    information, a sum over its persons).
    """
    from ._dichotomous import _Data, _estep_2pl, _information_2pl, _safe_slope

    n_items = block.shape[1]
    a, d = _natural(kind, params, n_items)
    size = 2 * n_items * nodes.size + 1 + (4 * n_items * n_items if what == "information" else 0)
    if block.shape[0] == 0:
        return np.zeros((1, size))
    data = _Data(block, nodes, weights)
    if what == "information":
        info, est = _information_2pl(data, a, d)
        parts = [est.r.ravel(), est.n.ravel(), [est.loglik], info.ravel()]
    else:
        est = _estep_2pl(data, a, -d / _safe_slope(a))
        parts = [est.r.ravel(), est.n.ravel(), [est.loglik]]
    return np.concatenate(parts)[None, :]


def _natural(kind: str, params: np.ndarray, n_items: int) -> tuple[np.ndarray, np.ndarray]:
    """Slopes and intercepts of every item from the fit's parameter vector."""
    if kind == "1pl":
        return np.full(n_items, params[0]), params[1:]
    return params[:n_items], params[n_items:]


def _reduce(matrix: "dask.array.Array", what: str, kind: str, params: np.ndarray, nodes: np.ndarray,
            weights: np.ndarray, split_every: int, label: str) -> np.ndarray:
    """Run ``_fit_block`` on every chunk and add the rows in a tree reduction."""
    n_items = matrix.shape[1]
    size = 2 * n_items * nodes.size + 1 + (4 * n_items * n_items if what == "information" else 0)
    parts = matrix.map_blocks(
        _fit_block, what, kind, np.array(params, dtype=np.float64), nodes, weights,
        chunks=((1,) * matrix.numblocks[0], (size,)), dtype=np.float64, meta=np.empty((0, 0), np.float64),
    )
    return _compute(parts.sum(axis=0, split_every=split_every), label)


def fit(
    responses: Any,
    model: Any = "2pl",
    *,
    missing: Any = None,
    item_names: Sequence[str] | None = None,
    n_quadpts: int | None = None,
    max_iter: int | None = None,
    tol: float | None = None,
    loglik_tol: float | None = None,
    accelerate: bool = True,
    se: bool = True,
    start: dict[str, Any] | None = None,
    equal_slopes: bool = False,
    persist: bool = True,
    split_every: int = 8,
    callback: Any = None,
    priors: Any = None,
) -> Any:
    """Fit an IRT model of any item families to responses held in a Dask collection (see :func:`korvane_irt.fit`).

    Every E-step runs the single-process E-step on each chunk of persons on
    the workers and adds the chunks' expected counts and log-likelihoods in a
    tree reduction; the M-step, the SQUAREM acceleration with its safeguard
    and the stopping rules run on the client, with the code of the
    single-process fit.  The standard errors come from the observed
    information, whose person sums are reduced the same way.  The estimates
    equal those of the single-process fit on the same data except for the
    order in which the person sums are added (within each chunk, then across
    chunks).

    "1pl" and "2pl" (and "2pl" with ``equal_slopes``) run the dichotomous
    fit; every other model (a polytomous family, a list with one family per
    item, a dict by item name, ``equal_slopes`` across families) runs the
    fit over category tables, whose item codes, category counts and start
    values also come from reductions over the chunks.

    Parameters
    ----------
    responses : dask.array.Array, dask.dataframe.DataFrame or DaskResponses
        Persons in row chunks, items in columns (see :func:`read_responses`).
        Each chunk's E-step holds a chunks x nodes posterior, so chunks of
        about 100,000 persons keep a worker's memory to a few hundred MB.
    model : str, list or dict, default "2pl"
        As in :func:`korvane_irt.fit`, except the plain "3pl" (its
        dichotomous fit runs in one process only; a list or dict of "3pl"
        items runs here).
    missing, item_names, n_quadpts, max_iter, tol, loglik_tol, accelerate, se, start, equal_slopes, priors
        As in :func:`korvane_irt.fit`, with its defaults; with ``priors`` every
        model (also "1pl" and "2pl") runs the fit over category tables.
    persist : bool, default True
        Keep the converted int32 chunks in the workers' memory for the whole
        fit (read the files once more for the item codes of a polytomous
        fit); False re-reads them in every E-step.
    split_every : int, default 8
        Fan-in of the tree reduction (2 to 1,024).
    callback : callable, optional
        ``callback(n_iter, loglik)`` on the client for progress reports:
        after every accepted EM point of a 1PL or 2PL fit, after every
        E-step (counted from 1) of any other fit.

    Returns
    -------
    IRTModel
        As from :func:`korvane_irt.fit`.

    Raises
    ------
    ClusterError
        Workers or data were lost and Dask could not recompute them; a fit
        is never returned from incomplete sums.
    ResponseError, ParameterError
        As in :func:`korvane_irt.fit`.
    """
    from ._fitoptions import LOGLIK_TOL, MAX_ITER, TOL, check_em_options
    from ._quadrature import DEFAULT_NODES

    # the single-process defaults, so that both fits stop by the same rules
    max_iter = MAX_ITER if max_iter is None else max_iter
    tol = TOL if tol is None else tol
    loglik_tol = LOGLIK_TOL if loglik_tol is None else loglik_tol
    n_quadpts = DEFAULT_NODES if n_quadpts is None else n_quadpts
    kind = str(model).lower() if isinstance(model, str) else ""
    if kind == "2pl" and equal_slopes:
        kind = "1pl"
    if kind == "3pl" and not equal_slopes:
        raise ParameterError("the 3PL model with its guessing prior is fitted in one process only; load the data "
                             "with .compute(), or give a list or dict of item families to fit on Dask")
    check_em_options(max_iter, tol, loglik_tol)
    split_every = check_count(split_every, "split_every", 2, 1024,
                              "it is how many chunks' sums one task adds; 8 to 32 suit most clusters")
    from ._priors import check_prior_options, resolve_priors

    resolved = resolve_priors(priors)
    if resolved is not None:
        check_prior_options(kind, (5.0, 17.0), start)
    options = dict(missing=missing, item_names=item_names, n_quadpts=n_quadpts, max_iter=max_iter, tol=tol,
                   loglik_tol=loglik_tol, accelerate=accelerate, se=se, persist=persist, split_every=split_every,
                   callback=callback)
    if kind not in ("1pl", "2pl") or resolved is not None:
        return _fit_families(responses, model, equal_slopes=bool(equal_slopes), priors=resolved, **options)
    return _fit_dichotomous(responses, kind, start=start, **options)


def _fit_dichotomous(responses: Any, kind: str, *, missing: Any, item_names: Sequence[str] | None,
                     n_quadpts: int, max_iter: int, tol: float, loglik_tol: float, accelerate: bool, se: bool,
                     start: dict[str, Any] | None, persist: bool, split_every: int, callback: Any) -> Any:
    """The 1PL or 2PL fit with E-steps reduced over the chunks, the rest as in one process."""
    import math

    from ._dichotomous_fit import check_counts, check_fit, estimates, report_information
    from ._em import run_em
    from ._estimate_checks import emit
    from ._model import IRTModel
    from ._quadrature import normal_grid

    nodes, weights = normal_grid(n_quadpts)
    resp = as_dask_responses(responses, missing=missing, model=kind, item_names=item_names, check=False)
    matrix = resp.matrix.persist() if persist else resp.matrix
    n_persons, n_items = matrix.shape
    names = resp.item_names
    if n_persons < 2:
        raise ResponseError("at least two persons are needed to fit a model")
    answered, correct, blank = item_summary(matrix)
    # the item problems are errors of the fit, reported below
    _report(answered, correct, blank, n_persons, names, kind, items=False)
    check_counts(answered, correct, names)
    e_step, m_step, x0 = _dask_em_problem(matrix, kind, nodes, weights, answered, correct, start, split_every)
    result = run_em(e_step, m_step, x0, max_iter=max_iter, tol=tol, loglik_tol=loglik_tol,
                    accelerate=accelerate, callback=callback)
    if not result.converged:
        warnings.warn(f"the EM did not converge within max_iter={max_iter} E-steps; raise max_iter or loosen tol",
                      DataWarning, stacklevel=3)
    est = estimates(kind, result, n_items)
    fields: dict[str, Any] = dict(loglik=float(result.estep.loglik))
    info = None
    if se:
        m = n_items * nodes.size
        total = _reduce(matrix, "information", kind, result.params, nodes, weights, split_every,
                        "the information matrix of the fit")
        info = total[2 * m + 1:].reshape(2 * n_items, 2 * n_items)
        fields = report_information(kind, info, float(total[2 * m]), est, names)
    fields, found = check_fit(kind, est, names, fields, info)
    emit(found, stacklevel=3)
    loglik = fields["loglik"]
    return IRTModel(kind=kind, discrimination=est.a, difficulty=est.b, guessing=np.zeros(n_items), item_names=names,
                    aic=-2.0 * loglik + 2.0 * est.n_parameters,
                    bic=-2.0 * loglik + est.n_parameters * math.log(n_persons), n_iter=result.n_iter,
                    converged=bool(result.converged and found.clean), n_persons=n_persons,
                    n_parameters=est.n_parameters, n_quadpts=int(n_quadpts), guessing_prior=None,
                    warnings=found.warnings, flags=found.flags, **fields)


def _dask_em_problem(matrix: Any, kind: str, nodes: np.ndarray, weights: np.ndarray, answered: np.ndarray,
                     correct: np.ndarray, start: dict[str, Any] | None, split_every: int) -> tuple[Any, Any, np.ndarray]:
    """E-step (reduced over the chunks), M-step (on the client) and start vector of a 1PL or 2PL fit."""
    from ._dichotomous import _mstep_1pl, _mstep_2pl
    from ._dichotomous_fit import starts
    from ._em import EStepResult

    n_items = matrix.shape[1]
    a0, d0 = starts(matrix, answered, correct, start)
    x0 = np.concatenate([a0, d0]) if kind == "2pl" else np.concatenate([[float(np.mean(a0))], d0])
    m = n_items * nodes.size
    iteration = [0]

    def e_step(p: np.ndarray) -> EStepResult:
        iteration[0] += 1
        total = _reduce(matrix, "estep", kind, p, nodes, weights, split_every, f"E-step {iteration[0]} of the fit")
        return EStepResult(r=total[:m].reshape(n_items, -1), n=total[m:2 * m].reshape(n_items, -1),
                           loglik=float(total[2 * m]))

    def m_step(est: EStepResult, p: np.ndarray) -> np.ndarray:
        if kind == "2pl":
            return np.concatenate(_mstep_2pl(est.r, est.n, nodes, p[:n_items], p[n_items:]))
        a, d = _mstep_1pl(est.r, est.n, nodes, float(p[0]), p[1:])
        return np.concatenate([[a], d])

    return e_step, m_step, x0


# ---------------------------------------------------------------------------
# Calibration of any mix of item families
#
# The fit over category tables needs four things from the data, each a sum
# (or union) over persons and so over chunks: the codes each item takes, the
# counts of each category and the moments behind each item's item-rest
# correlation (start values), the expected counts of every E-step, and the
# Louis sums of the standard errors.


def _tree_reduce(parts: list[Any], combine: Any, split_every: int) -> Any:
    """One delayed value combining the delayed per-chunk ``parts`` in a tree of fan-in ``split_every``.

    ``combine`` takes a list of at least one value and returns one value of
    the same kind.
    """
    import dask

    fan_in = max(2, int(split_every))
    while len(parts) > 1:
        parts = [dask.delayed(combine, pure=True)(parts[i:i + fan_in]) for i in range(0, len(parts), fan_in)]
    return dask.delayed(combine, pure=True)(parts) if parts else None


def _per_chunk(matrix: "dask.array.Array", func: Any, *args: Any) -> list[Any]:
    """``func(chunk, *args)`` as one delayed value per row chunk of ``matrix``."""
    import dask

    return [dask.delayed(func, pure=True)(block, *args) for block in matrix.to_delayed().ravel()]


def _observed_codes(block: np.ndarray) -> list[np.ndarray]:
    """Per item the sorted distinct non-missing codes of one chunk."""
    return [np.unique(block[:, j][block[:, j] >= 0]) for j in range(block.shape[1])]


def _union_codes(parts: list[list[np.ndarray]]) -> list[np.ndarray]:
    """Per item the sorted union of the chunks' codes."""
    return [np.unique(np.concatenate(cols)) for cols in zip(*parts)]


def _global_labels(seen: list[np.ndarray], names: tuple[str, ...],
                   families: tuple[str, ...]) -> tuple[tuple[int, ...], ...]:
    """Each item's codes as categories, with the single-process checks and messages.

    ``category_codes`` sees a matrix holding every code observed anywhere
    (each item's distinct codes down its column, -1 below), so an item that
    nobody answered, a dichotomous item coded otherwise than 0/1, an empty
    category or a wrong number of categories is refused exactly as in one
    process, before any E-step runs.
    """
    from ._general import category_codes

    depth = max([1] + [s.size for s in seen])
    every_code = np.full((depth, len(seen)), -1, dtype=np.int32)
    for j, codes in enumerate(seen):
        every_code[:codes.size, j] = codes
    _, labels = category_codes(every_code, names, families)
    return labels


def _category_block(block: np.ndarray, lowest: np.ndarray) -> np.ndarray:
    """The chunk's codes as category indices 0..K-1 (the item's lowest code over all chunks is 0), -1 missing."""
    return np.where(block >= 0, block - lowest[None, :], -1).astype(np.int32)


# Moments behind an item-rest correlation, one column per item: persons,
# mean category, mean rest score, and the sums of squared and crossed
# deviations from those means.
_N, _MEAN_X, _MEAN_R, _SXX, _SRR, _SXR = range(6)


def _statistics_block(X: np.ndarray, n_cat: tuple[int, ...]) -> tuple[np.ndarray, np.ndarray]:
    """One chunk's category counts (all items' categories in a row) and item-rest moments (6, n_items).

    The rest score of a person for item j is the mean scaled category
    (category / (K - 1)) of their other answers, over the persons who
    answered j and at least one other item, as in the single-process start.
    """
    k = np.asarray(n_cat)
    counts = np.concatenate([np.bincount(X[:, j][X[:, j] >= 0], minlength=int(kj)).astype(np.float64)
                             for j, kj in enumerate(n_cat)])
    moments = np.zeros((6, X.shape[1]))
    answered = X >= 0
    scaled = np.where(answered, X / np.maximum(k - 1, 1)[None, :], 0.0)
    tot = scaled.sum(axis=1)
    cnt = answered.sum(axis=1)
    for j in range(X.shape[1]):
        ok = answered[:, j] & (cnt > 1)
        n = int(np.count_nonzero(ok))
        if n == 0:
            continue
        rest = (tot[ok] - scaled[ok, j]) / (cnt[ok] - 1)
        x = X[ok, j].astype(np.float64)
        dx = x - x.mean()
        dr = rest - rest.mean()
        moments[:, j] = (n, x.mean(), rest.mean(), dx @ dx, dr @ dr, dx @ dr)
    return counts, moments


def _merge_statistics(parts: list[tuple[np.ndarray, np.ndarray]]) -> tuple[np.ndarray, np.ndarray]:
    """Counts added; moments of the union of the chunks' persons (the pairwise update of means and sums)."""
    counts = parts[0][0].copy()
    m = parts[0][1].copy()
    for c, other in parts[1:]:
        counts += c
        na, nb = m[_N], other[_N]
        n = na + nb
        share = np.divide(nb, n, out=np.zeros_like(n), where=n > 0)
        dx = other[_MEAN_X] - m[_MEAN_X]
        dr = other[_MEAN_R] - m[_MEAN_R]
        cross = na * share
        merged = np.empty_like(m)
        merged[_N] = n
        merged[_MEAN_X] = m[_MEAN_X] + dx * share
        merged[_MEAN_R] = m[_MEAN_R] + dr * share
        merged[_SXX] = m[_SXX] + other[_SXX] + dx * dx * cross
        merged[_SRR] = m[_SRR] + other[_SRR] + dr * dr * cross
        merged[_SXR] = m[_SXR] + other[_SXR] + dx * dr * cross
        m = merged
    return counts, m


def _item_rest(moments: np.ndarray) -> np.ndarray:
    """Item-rest correlations from the merged moments (0 for fewer than 3 persons or no variance)."""
    out = np.zeros(moments.shape[1])
    for j in range(moments.shape[1]):
        n = moments[_N, j]
        if n < 3:
            continue
        sx = np.sqrt(moments[_SXX, j] / n)
        sr = np.sqrt(moments[_SRR, j] / n)
        if sx > 0 and sr > 0:
            out[j] = float((moments[_SXR, j] / n) / (sx * sr))
    return out


def _estep_block(block: np.ndarray, table: np.ndarray, offsets: np.ndarray, log_weights: np.ndarray) -> np.ndarray:
    """One chunk's log-likelihood and expected counts (R x Q) in one row."""
    from ._sources import InProcessSource

    if block.shape[0] == 0:
        return np.zeros((1, 1 + table.size))
    loglik, counts = InProcessSource(block)(table, offsets, log_weights)
    return np.concatenate([[loglik], np.asarray(counts, dtype=np.float64).ravel()])[None, :]


def _n_free(index: np.ndarray) -> int:
    """Number of free parameters addressed by a parameter index (-1 = fixed)."""
    return int(index.max()) + 1 if index.size else 0


def _parts_block(block: np.ndarray, table: np.ndarray, offsets: np.ndarray, log_weights: np.ndarray,
                 scores: np.ndarray, index: np.ndarray) -> np.ndarray:
    """One chunk's Louis sums sum_i E_i[s s^T], sum_i g_i g_i^T and sum_i g_i in one row."""
    from ._sources import observed_parts

    P = _n_free(index)
    if block.shape[0] == 0:
        return np.zeros((1, 2 * P * P + P))
    ess, outer, grad = observed_parts(block, table, offsets, log_weights, scores, index)
    return np.concatenate([np.ravel(ess), np.ravel(outer), np.ravel(grad)])[None, :]


class _ChunkedTables:
    """The E-step source and the Louis-sums source over a Dask matrix of category indices.

    Each call runs the in-process kernel on every row chunk and adds the
    chunks' rows in a tree of fan-in ``split_every``.
    """

    def __init__(self, X: "dask.array.Array", split_every: int, callback: Any) -> None:
        self.X = X
        self.split_every = split_every
        self.callback = callback
        self.n_estep = 0

    def _total(self, func: Any, width: int, args: tuple[Any, ...], what: str) -> np.ndarray:
        rows = self.X.map_blocks(
            func, *args, chunks=((1,) * self.X.numblocks[0], (width,)), dtype=np.float64,
            meta=np.empty((0, 0), np.float64),
        )
        return _compute(rows.sum(axis=0, split_every=self.split_every), what)

    def __call__(self, table: np.ndarray, offsets: np.ndarray, log_weights: np.ndarray) -> tuple[float, np.ndarray]:
        self.n_estep += 1
        table = np.ascontiguousarray(table, dtype=np.float64)
        total = self._total(_estep_block, 1 + table.size, (table, offsets, log_weights),
                            f"E-step {self.n_estep} of the fit")
        loglik = float(total[0])
        if self.callback is not None:
            self.callback(self.n_estep, loglik)
        return loglik, total[1:].reshape(table.shape)

    def parts(self, table: np.ndarray, offsets: np.ndarray, log_weights: np.ndarray, scores: np.ndarray,
              index: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        P = _n_free(index)
        if P == 0:
            return np.zeros((0, 0)), np.zeros((0, 0)), np.zeros(0)
        total = self._total(_parts_block, 2 * P * P + P, (table, offsets, log_weights, scores, index),
                            "the information matrix of the fit")
        return total[:P * P].reshape(P, P), total[P * P:2 * P * P].reshape(P, P), total[2 * P * P:]


def _fit_families(responses: Any, model: Any, *, missing: Any, item_names: Sequence[str] | None, n_quadpts: int,
                  max_iter: int, tol: float, loglik_tol: float, accelerate: bool, se: bool, equal_slopes: bool,
                  persist: bool, split_every: int, callback: Any, priors: Any = None) -> Any:
    """The fit over category tables of any mix of families, with every person sum reduced over the chunks."""
    from ._general import resolve_families, run_fit, start_bank
    from ._model import general_model
    from ._quadrature import normal_grid

    nodes, weights = normal_grid(n_quadpts)
    resp = as_dask_responses(responses, missing=missing, model=None, item_names=item_names, check=False)
    names = resp.item_names
    families = resolve_families(model, names)
    seen = _compute(_tree_reduce(_per_chunk(resp.matrix, _observed_codes), _union_codes, split_every),
                    "collecting the codes of the items")
    labels = _global_labels(seen, names, families)
    n_cat = tuple(len(lab) for lab in labels)
    lowest = np.array([lab[0] for lab in labels], dtype=np.int32)
    X = resp.matrix.map_blocks(_category_block, lowest, dtype=np.int32, meta=np.empty((0, 0), np.int32))
    if persist:
        X = X.persist()
    n_persons = int(X.shape[0])
    if n_persons < 2:
        raise ResponseError("at least two persons are needed to fit a model")
    counts, moments = _compute(
        _tree_reduce(_per_chunk(X, _statistics_block, n_cat), _merge_statistics, split_every),
        "counting the categories")
    per_item = np.split(counts, np.cumsum(n_cat)[:-1])
    start = start_bank(families, labels, names, per_item, _item_rest(moments))
    chunked = _ChunkedTables(X, split_every, callback)
    fields = run_fit(chunked, chunked.parts, start, n_persons, equal_slopes=equal_slopes, n_quadpts=n_quadpts,
                     max_iter=max_iter, tol=tol, loglik_tol=loglik_tol, accelerate=accelerate, se=se, nodes=nodes,
                     weights=weights, priors=priors)
    bank = fields.pop("bank")
    return general_model(bank, **fields)
