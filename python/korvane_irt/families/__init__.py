"""Item families: one module per kind of item, each registering itself on import.

Every module of this package is imported here, so a new family is one new
module whose class carries the :func:`register` decorator.
"""

from __future__ import annotations

import importlib
import pkgutil

from ._base import FAMILIES, Family, IRTForm, family_names, get_family, register

__all__ = ["Family", "IRTForm", "register", "get_family", "family_names", "FAMILIES"]

# The usual families first, so that family_names() lists them in this order; then any other module.
_ORDER = ("twopl", "onepl", "threepl", "graded", "gpcm", "pcm", "rsm", "nominal")
_found = {info.name for info in pkgutil.iter_modules(__path__)}
for _name in (*(m for m in _ORDER if m in _found), *sorted(_found - set(_ORDER))):
    importlib.import_module(f"{__name__}.{_name}")
del _found, _name
