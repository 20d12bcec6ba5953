"""Long kernel work in chunks, with an optional progress bar and Ctrl-C between chunks.

A korvane kernel keeps the interpreter lock for its whole call, so a Ctrl-C
pressed during a long call is only seen when the call returns.  Work that is
a range of independent replicates (bootstrap samples, simulated adaptive
tests, chains) is therefore split into consecutive ranges ``[start, stop)``
and each range is one kernel call: the bar advances and ``KeyboardInterrupt``
is raised between two calls.  The callers seed each range so that the
numbers do not depend on how the range was split.
"""

from __future__ import annotations

import os
import sys
from typing import Any, Callable, TypeVar

from .errors import ParameterError

__all__ = ["chunk_ranges", "run_chunked", "default_chunk_size"]

R = TypeVar("R")


def chunk_ranges(total: int, chunk_size: int) -> list[tuple[int, int]]:
    """Split ``range(total)`` into consecutive ``(start, stop)`` pairs.

    Parameters
    ----------
    total : int
        Number of work units (non-negative).
    chunk_size : int
        Largest number of units per chunk (positive).

    Returns
    -------
    list of (int, int)
        The chunks in order; empty when ``total`` is 0.
    """
    if chunk_size < 1:
        raise ParameterError(f"chunk_size must be a positive integer, got {chunk_size}")
    return [(start, min(start + chunk_size, total)) for start in range(0, total, chunk_size)]


def default_chunk_size(total: int, *, n_chunks: int = 20, minimum: int | None = None) -> int:
    """Chunk size that gives about ``n_chunks`` chunks, each big enough for every core.

    Parameters
    ----------
    total : int
        Number of work units.
    n_chunks : int, default 20
        Number of chunks aimed at (the bar moves in these steps).
    minimum : int, optional
        Smallest chunk; default twice the number of processors, so that the
        kernel's parallel loop over the units in a chunk keeps every core busy.

    Returns
    -------
    int
        A positive chunk size.
    """
    if minimum is None:
        minimum = 2 * (os.cpu_count() or 1)
    return max(1, minimum, -(-total // max(1, n_chunks)))


class _TextBar:
    """A one-line counter on stderr, used when tqdm is not installed.

    With a total it shows ``n/total``; without one (work whose length is not
    known in advance, such as EM iterations) only the count, and the text of
    :meth:`set_postfix_str` after it.
    """

    def __init__(self, total: int | None, desc: str) -> None:
        self.total = total
        self.desc = desc
        self.n = 0
        self.postfix = ""
        self._width = 0
        self._draw()

    def _draw(self) -> None:
        count = f"{self.n}" if self.total is None else f"{self.n}/{self.total}"
        text = f"{self.desc}: {count}" + (f", {self.postfix}" if self.postfix else "")
        # pad over the end of a longer previous line
        sys.stderr.write("\r" + text.ljust(self._width))
        self._width = max(self._width, len(text))
        sys.stderr.flush()

    def update(self, n: int) -> None:
        self.n += n
        self._draw()

    def set_postfix_str(self, text: str) -> None:
        self.postfix = text
        self._draw()

    def close(self) -> None:
        sys.stderr.write("\n")
        sys.stderr.flush()


def _stderr_is_terminal() -> bool:
    try:
        return sys.stderr.isatty()
    except (AttributeError, ValueError):
        return False


def make_bar(total: int | None, desc: str, progress: bool) -> Any | None:
    """Return a progress bar object with ``update(n)``, ``set_postfix_str(text)`` and ``close()``, or None.

    Parameters
    ----------
    total : int or None
        Number of work units the bar counts to; None for a plain counter
        without a total (work that stops on a convergence rule).
    desc : str
        Label shown in front of the bar.
    progress : bool
        Whether the caller asked for a bar.  Even then there is no bar when
        stderr is not a terminal (logs and captured output stay clean).

    Returns
    -------
    object or None
        A ``tqdm`` bar when tqdm is installed, a plain text counter otherwise,
        or None when no bar is shown.
    """
    if not progress or not _stderr_is_terminal():
        return None
    try:
        from tqdm.auto import tqdm
    except ImportError:
        return _TextBar(total, desc)
    return tqdm(total=total, desc=desc, file=sys.stderr, leave=False)


def run_chunked(
    work: Callable[[int, int], R],
    total: int,
    *,
    chunk_size: int | None = None,
    progress: bool = False,
    desc: str = "korvane_irt",
) -> list[R]:
    """Run ``work(start, stop)`` over consecutive chunks of ``range(total)``.

    Parameters
    ----------
    work : callable
        Called once per chunk with its ``start`` and ``stop``; returns that
        chunk's result.
    total : int
        Number of work units.
    chunk_size : int, optional
        Units per call; default :func:`default_chunk_size`.
    progress : bool, default False
        Show a progress bar (tqdm when installed) while stderr is a terminal.
    desc : str
        Label of the bar.

    Returns
    -------
    list
        The chunk results in order (one empty call ``work(0, 0)`` when
        ``total`` is 0, so that callers always get correctly shaped output).

    Raises
    ------
    KeyboardInterrupt
        Raised between chunks when the user presses Ctrl-C; the bar is closed
        first and the remaining chunks are not run.
    """
    if total <= 0:
        return [work(0, 0)]
    size = default_chunk_size(total) if chunk_size is None else int(chunk_size)
    ranges = chunk_ranges(total, size)
    bar = make_bar(total, desc, progress)
    results: list[R] = []
    try:
        for start, stop in ranges:
            results.append(work(start, stop))
            if bar is not None:
                bar.update(stop - start)
    finally:
        if bar is not None:
            bar.close()
    return results
