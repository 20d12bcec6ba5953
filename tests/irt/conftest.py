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


@pytest.fixture(scope="module")
def lsat():
    """LSAT section 6 (1000 persons, 5 items) as shipped; a test module may define its own form."""
    import korvane_irt as irt  # here, so that runs that leave this folder out never import the package

    return irt.datasets.load_lsat6()


@pytest.fixture(scope="module")
def env():
    """The Environment questionnaire (291 persons, 6 items coded 1..3) as shipped."""
    import korvane_irt as irt

    return irt.datasets.load_environment()
