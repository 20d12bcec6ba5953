"""The one-parameter logistic model: the 2PL with one slope shared by all its items."""

from __future__ import annotations

from ._base import register
from .twopl import TwoPL

__all__ = ["OnePL"]


@register
class OnePL(TwoPL):
    """One-parameter logistic items: the 2PL whose slope a is common to all 1PL items.

    A common slope with a N(0, 1) ability is the same model as the Rasch model
    (slopes 1) with a free ability variance.  In :meth:`from_irt` a missing
    "a" means slope 1.
    """

    name = "1pl"
    aliases = ("rasch", "one-parameter logistic")

    def shared(self, n_cat: int) -> tuple[int, ...]:
        return (0,)

    def _default_slope(self) -> float | None:
        return 1.0
