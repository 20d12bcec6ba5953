"""Sphinx configuration of the korvane documentation.

Build from the repository root, warnings as errors:

    python3 -m sphinx -W --keep-going -b html docs docs/_build/html

The kernel reference pages are written from stubs/NN_<unit>.rst by
tools/stubs.py (api_pages) into api/kernels/ at every build; the gallery pages
are made by sphinx-gallery from gallery/plot_*.py into auto_gallery/, running
each script and keeping its pictures.  Both folders are generated and not
committed.
"""

from __future__ import annotations

import importlib.util
import os
import sys
from pathlib import Path

DOCS = Path(__file__).resolve().parent
ROOT = DOCS.parent

# The pure-Python package is documented from this checkout (the kernels come
# from the installed korvane extension); tools/ holds the reference generator.
# korvane_irt's own native module (_kernels, which fits and scores polytomous
# and mixed models) exists only in the installed package, so the checkout's
# package also looks in the installed one's folder for a module it lacks.
_installed = importlib.util.find_spec("korvane_irt")
_installed_dirs = list(_installed.submodule_search_locations or ()) if _installed else []
sys.path.insert(0, str(ROOT / "python"))
sys.path.insert(0, str(ROOT / "tools"))

import korvane_irt  # noqa: E402

korvane_irt.__path__.extend(d for d in _installed_dirs if d not in korvane_irt.__path__)

# Pictures are drawn without a display.
os.environ.setdefault("MPLBACKEND", "Agg")

import stubs  # noqa: E402

KERNEL_PAGES = stubs.api_pages(DOCS / "api" / "kernels")
# A page whose documentation file is gone would stay in the glob of the
# reference's table of contents.
for _stale in (DOCS / "api" / "kernels").glob("*.rst"):
    if _stale.stem not in KERNEL_PAGES:
        _stale.unlink()

project = "korvane"
copyright = "the korvane developers"
author = "the korvane developers"
release = version = "0.1.0"

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "sphinx.ext.napoleon",
    "sphinx.ext.mathjax",
    "sphinx.ext.viewcode",
    "matplotlib.sphinxext.plot_directive",
    "sphinx_gallery.gen_gallery",
]

exclude_patterns = ["_build", "gallery"]

html_theme = "furo"
html_title = "korvane"

# NumPy-style docstrings throughout (korvane_irt and the kernel pages).
napoleon_google_docstring = False
napoleon_numpy_docstring = True
napoleon_use_param = False
napoleon_use_rtype = False

autodoc_member_order = "bysource"
autodoc_typehints = "none"
autodoc_default_options = {"members": True, "show-inheritance": True}
autosummary_generate = True

# Pictures of the user guide, drawn when the docs are built.
# The picture follows the text; the same facts are shown as code below it.
plot_include_source = False
plot_html_show_source_link = False
plot_html_show_formats = False
plot_formats = [("png", 110)]
plot_rcparams = {"figure.autolayout": False}

sphinx_gallery_conf = {
    "examples_dirs": str(DOCS / "gallery"),
    "gallery_dirs": str(DOCS / "auto_gallery"),
    "filename_pattern": r"/plot_",
    "download_all_examples": False,
    "remove_config_comments": True,
    "within_subsection_order": "FileNameSortKey",
    "image_scrapers": ("matplotlib",),
    "matplotlib_animations": False,
    "min_reported_time": 10**9,
    "show_memory": False,
    "abort_on_example_error": True,
    "thumbnail_size": (400, 280),
}
