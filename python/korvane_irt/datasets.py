"""Data sets shipped with the package."""

from __future__ import annotations

from importlib import resources

import numpy as np

from ._intake import Responses

__all__ = ["load_lsat6", "load_lsat6_patterns", "LSAT6_PUBLISHED"]

#: Published marginal maximum-likelihood 2PL estimates for LSAT6 (Rizopoulos,
#: 2006), z = a (theta - b) with a standard-normal ability distribution.
LSAT6_PUBLISHED: dict[str, object] = {
    "discrimination": (0.8254, 0.7229, 0.8905, 0.6886, 0.6575),
    "difficulty": (-3.3597, -1.3696, -0.2799, -1.8659, -3.1236),
    "loglik": -2466.653,
}


def load_lsat6_patterns() -> tuple[np.ndarray, np.ndarray, tuple[str, ...]]:
    """Load the LSAT section 6 data as response patterns with frequencies.

    Returns
    -------
    patterns : numpy.ndarray
        int32, shape (32, 5), one row per response pattern.
    counts : numpy.ndarray
        int64, shape (32,), number of examinees with each pattern.
    item_names : tuple of str
        The five item names.
    """
    text = resources.files("korvane_irt").joinpath("data/lsat6.csv").read_text(encoding="utf-8")
    lines = [line for line in text.splitlines() if line.strip() and not line.startswith("#")]
    header = lines[0].split(",")
    table = np.array([[int(v) for v in line.split(",")] for line in lines[1:]], dtype=np.int64)
    return table[:, :-1].astype(np.int32), table[:, -1], tuple(header[:-1])


def load_lsat6() -> Responses:
    """Load the Law School Admission Test, section 6 (Bock and Lieberman, 1970).

    1000 examinees, 5 dichotomous items, no missing answers.  The published 2PL
    estimates are in :data:`LSAT6_PUBLISHED`.

    Returns
    -------
    Responses
        The 1000 x 5 matrix (one row per examinee) with item names
        ``item1`` ... ``item5``.
    """
    patterns, counts, names = load_lsat6_patterns()
    matrix = np.ascontiguousarray(np.repeat(patterns, counts, axis=0), dtype=np.int32)
    return Responses(matrix=matrix, item_names=names, person_ids=None)
