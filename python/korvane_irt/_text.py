"""Plain-text rendering of result tables for the ``repr`` of result objects."""

from __future__ import annotations

from typing import Sequence

import numpy as np

__all__ = ["format_columns"]


def _cell(value: object, digits: int) -> str:
    if isinstance(value, (bool, np.bool_)):
        return "yes" if value else ""
    if isinstance(value, (int, np.integer)):
        return str(int(value))
    if isinstance(value, (float, np.floating)):
        v = float(value)
        if np.isnan(v):
            return "nan"
        return f"{v:.{digits}f}"
    return str(value)


def format_columns(
    columns: dict[str, Sequence[object] | np.ndarray],
    *,
    digits: int = 4,
    max_rows: int = 40,
    indent: str = "  ",
) -> str:
    """Render equally long columns as an aligned text table.

    Parameters
    ----------
    columns : dict of str to sequence
        Header to values, in display order.  Text columns are left-aligned,
        numbers right-aligned with ``digits`` decimals; booleans show as "yes"
        or blank.
    digits : int, default 4
        Decimals of floating-point cells.
    max_rows : int, default 40
        Rows shown; the rest are summarised in one line.
    indent : str
        Prefix of every line.

    Returns
    -------
    str
        The table, header line first.
    """
    names = list(columns)
    n = len(next(iter(columns.values()))) if columns else 0
    shown = min(n, max_rows)
    cells = {k: [_cell(v, digits) for v in list(columns[k])[:shown]] for k in names}
    left = {
        k: bool(shown) and all(isinstance(v, (str, np.str_)) for v in list(columns[k])[:shown]) for k in names
    }
    widths = {k: max([len(k)] + [len(c) for c in cells[k]]) for k in names}

    def line(values: dict[str, str]) -> str:
        parts = [values[k].ljust(widths[k]) if left[k] else values[k].rjust(widths[k]) for k in names]
        return indent + "  ".join(parts).rstrip()

    out = [line({k: k for k in names})]
    for i in range(shown):
        out.append(line({k: cells[k][i] for k in names}))
    if n > shown:
        out.append(f"{indent}... {n - shown} more rows")
    return "\n".join(out)
