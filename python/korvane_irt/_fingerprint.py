"""A stable digest of the response data a model was fitted to.

The digest is SHA-256 over, in order: a format tag, the number of persons and
of items (two little-endian int64), every item name (its UTF-8 length as a
little-endian int64, then its bytes), and the response codes row by row as
little-endian int64 with every missing answer written as -1.  The codes are
the ones the user gave (an item coded 1..5 keeps 1..5), so fits of different
families to the same data share a digest, while a change of any answer, of
the order of persons or items, or of an item name gives another one.

:class:`Fingerprint` takes the rows in consecutive blocks (a fit on a cluster
can feed its row blocks in order) and gives the same digest as
:func:`data_fingerprint` on the whole matrix.
"""

from __future__ import annotations

import hashlib
from typing import Sequence

import numpy as np

__all__ = ["Fingerprint", "data_fingerprint"]

_TAG = b"korvane-responses-v1\x00"
# Rows converted to int64 at a time: the digest never needs a second copy of
# the whole matrix.
_BLOCK_BYTES = 16 << 20


class Fingerprint:
    """Incremental digest of a response matrix of known shape and item names."""

    def __init__(self, n_persons: int, item_names: Sequence[str]) -> None:
        self._hash = hashlib.sha256(_TAG)
        self._items = len(item_names)
        self._expected = int(n_persons)
        self._rows = 0
        self._hash.update(np.array([self._expected, self._items], dtype="<i8").tobytes())
        for name in item_names:
            raw = str(name).encode("utf-8", "surrogatepass")
            self._hash.update(np.array([len(raw)], dtype="<i8").tobytes())
            self._hash.update(raw)

    def update(self, block: np.ndarray) -> None:
        """Add the next consecutive rows (persons x items; negative codes are missing answers)."""
        block = np.asarray(block)
        if block.ndim != 2 or block.shape[1] != self._items:
            raise ValueError(f"a block of the responses must have {self._items} columns, not shape {block.shape}")
        step = max(1, _BLOCK_BYTES // (8 * max(1, self._items)))
        for lo in range(0, block.shape[0], step):
            part = block[lo:lo + step].astype("<i8", copy=True)
            part[part < 0] = -1
            self._hash.update(np.ascontiguousarray(part).tobytes())
        self._rows += block.shape[0]

    def hexdigest(self) -> str:
        """The digest as 64 hexadecimal digits, once every row has been added."""
        if self._rows != self._expected:
            raise ValueError(f"the digest received {self._rows} rows of {self._expected}")
        return self._hash.hexdigest()


def data_fingerprint(matrix: np.ndarray, item_names: Sequence[str]) -> str:
    """SHA-256 hex digest of a response matrix (persons x items, negative = missing) and its item names."""
    fp = Fingerprint(int(matrix.shape[0]), item_names)
    fp.update(matrix)
    return fp.hexdigest()
