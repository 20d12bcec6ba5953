"""The Dask response container and the test for Dask input, without importing Dask.

The single-process entry points (``fit``, ``IRTModel.score``,
``IRTModel.simulate``, ``simulate_cat``) hand Dask input to
:mod:`korvane_irt.distributed`; they need only this test, so they import this
module and load the distributed one when such input arrives.
"""

from __future__ import annotations

import sys
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:  # pragma: no cover - typing only
    import dask.array

__all__ = ["DaskResponses", "is_dask_collection"]


@dataclass(frozen=True)
class DaskResponses:
    """A response matrix held as a Dask array, converted like :class:`~korvane_irt.Responses`.

    Attributes
    ----------
    matrix : dask.array.Array
        int32, shape (n_persons, n_items), persons in row chunks of known size,
        all items in one column chunk; -1 marks a missing answer.
    item_names : tuple of str
        One name per column.
    person_ids : dask.array.Array or None
        Row labels (the id column of a file), chunked like the rows.
    """

    matrix: "dask.array.Array"
    item_names: tuple[str, ...]
    person_ids: "dask.array.Array | None" = None

    @property
    def n_persons(self) -> int:
        """Number of rows (persons)."""
        return int(self.matrix.shape[0])

    @property
    def n_items(self) -> int:
        """Number of columns (items)."""
        return int(self.matrix.shape[1])


def is_dask_collection(data: Any) -> bool:
    """Whether ``data`` is a Dask array, a Dask DataFrame or :class:`DaskResponses`.

    Parameters
    ----------
    data : object
        Anything.

    Returns
    -------
    bool
        True for the collections the distributed path takes.  The check never
        imports Dask: an object can only be a Dask collection if Dask was
        imported already.
    """
    if isinstance(data, DaskResponses):
        return True
    da = sys.modules.get("dask.array")
    if da is not None and isinstance(data, da.Array):
        return True
    dd = sys.modules.get("dask.dataframe")
    return dd is not None and isinstance(data, dd.DataFrame)
