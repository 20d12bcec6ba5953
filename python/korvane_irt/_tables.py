"""Result tables: a pandas DataFrame when pandas is installed, else a structured array."""

from __future__ import annotations

from typing import Any, Mapping, Sequence

import numpy as np
from numpy.typing import ArrayLike

__all__ = ["make_table", "have_pandas"]


def _pandas() -> Any | None:
    try:
        import pandas
    except ImportError:
        return None
    return pandas


def have_pandas() -> bool:
    """Return True when pandas can be imported.

    Returns
    -------
    bool
        Whether tables come back as ``pandas.DataFrame``.
    """
    return _pandas() is not None


def make_table(
    columns: Mapping[str, ArrayLike],
    index: Sequence[str] | None = None,
    index_name: str | None = None,
) -> Any:
    """Build a result table from equally long columns.

    Parameters
    ----------
    columns : mapping of str to array-like
        Column name to values, in display order; all of the same length.
    index : sequence of str, optional
        Row labels (usually item names).
    index_name : str, optional
        Name of the index (default ``"item"``).

    Returns
    -------
    pandas.DataFrame or numpy.ndarray
        A DataFrame indexed by ``index`` when pandas is importable; otherwise a
        NumPy structured array whose first field, when ``index`` is given, holds
        the labels under the name ``index_name or "item"``.
    """
    arrays = {name: np.asarray(values) for name, values in columns.items()}
    lengths = {a.shape[0] if a.ndim else 1 for a in arrays.values()}
    if index is not None:
        lengths.add(len(index))
    if len(lengths) > 1:
        raise ValueError(f"table columns differ in length: {sorted(lengths)}")
    label = index_name or "item"
    pd = _pandas()
    if pd is not None:
        frame = pd.DataFrame(arrays, index=list(index) if index is not None else None)
        if index is not None:
            frame.index.name = label
        return frame
    n = lengths.pop() if lengths else 0
    fields: list[tuple[str, Any]] = []
    if index is not None:
        width = max((len(str(s)) for s in index), default=1)
        fields.append((label, f"U{max(width, 1)}"))
    fields += [(name, a.dtype) for name, a in arrays.items()]
    table = np.empty(n, dtype=fields)
    if index is not None:
        table[label] = [str(s) for s in index]
    for name, a in arrays.items():
        table[name] = a
    return table
