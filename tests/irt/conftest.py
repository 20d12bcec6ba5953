"""Shared fixtures of the analysis package's tests."""

import sys

import pytest


@pytest.fixture(autouse=True)
def _close_figures():
    """Close every figure a test drew, so that pictures never pile up across tests."""
    yield
    pyplot = sys.modules.get("matplotlib.pyplot")
    if pyplot is not None:
        pyplot.close("all")
