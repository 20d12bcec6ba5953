"""The partial credit model: the generalized partial credit model with one slope shared by all its items."""

from __future__ import annotations

from ._base import register
from .gpcm import GPCM

__all__ = ["PCM"]


@register
class PCM(GPCM):
    """Partial credit items: GPCM items whose slope a is common to all PCM items.

    One common slope with a N(0, 1) ability is Masters' partial credit model
    (slopes 1) with a free ability variance.  In :meth:`from_irt` a missing
    "a" means slope 1.
    """

    name = "pcm"
    aliases = ("partial credit", "partial credit model")

    def shared(self, n_cat: int) -> tuple[int, ...]:
        return (0,)

    def _default_slope(self) -> float | None:
        return 1.0
