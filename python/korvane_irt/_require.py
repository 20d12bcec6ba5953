"""Checks shared by the functions that so far take only single-family dichotomous models."""

from __future__ import annotations

from typing import Any

from .errors import ParameterError

__all__ = ["require_dichotomous"]


def require_dichotomous(model: Any, what: str) -> None:
    """Refuse a polytomous or mixed model where only 1PL/2PL/3PL models are computed correctly."""
    bank = getattr(model, "bank", None)
    if bank is None:
        return
    kinds = ", ".join(sorted(set(bank.families)))
    raise ParameterError(
        f"{what} takes 1PL, 2PL and 3PL models fitted with one of those names so far; this model has "
        f"{kinds} items. Score, simulate and draw it with the model's own methods, or fit the "
        "dichotomous items with model='2pl' (or '1pl', '3pl')")
