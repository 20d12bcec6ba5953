"""Data sets shipped with the package."""

from __future__ import annotations

from importlib import resources

import numpy as np

from ._intake import Responses

__all__ = ["load_lsat6", "load_lsat6_patterns", "LSAT6_PUBLISHED", "load_environment", "ENVIRONMENT_REFERENCE"]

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


#: Reference log-likelihoods of the graded model on the Environment data.
#: ``grm_61_nodes``: free slopes, N(0, 1) ability on 61 equally spaced nodes
#: on [-6, 6] with normal weights, found by direct maximisation of the
#: marginal likelihood.  ``grm_gh21`` and ``grm_common_slope_gh21``: as
#: reported by Rizopoulos (2006) with 21 Gauss-Hermite points.
ENVIRONMENT_REFERENCE: dict[str, float] = {
    "grm_61_nodes": -1090.5176,
    "grm_gh21": -1091.232,
    "grm_common_slope_gh21": -1106.334,
}


def load_environment() -> Responses:
    """Load the Environment data: attitudes to six environmental issues, three categories each.

    291 respondents of the 1990 British Social Attitudes survey (Brook, Taylor
    and Prior, 1991), as analysed by Rizopoulos (2006), "ltm: An R Package
    for Latent Variable Modeling and Item Response Theory Analyses", Journal
    of Statistical Software 17(5).  Items LeadPetrol, RiverSea, RadioWaste,
    AirPollution, Chemicals and Nuclear; codes 1 = very concerned,
    2 = slightly concerned, 3 = not very concerned; no missing answers.
    Reference log-likelihoods are in :data:`ENVIRONMENT_REFERENCE`.

    Returns
    -------
    Responses
        The 291 x 6 matrix of codes 1..3 with the item names.
    """
    text = resources.files("korvane_irt").joinpath("data/environment.csv").read_text(encoding="utf-8")
    lines = [line for line in text.splitlines() if line.strip() and not line.startswith("#")]
    names = tuple(s.strip() for s in lines[0].split(","))
    matrix = np.array([[int(v) for v in line.split(",")] for line in lines[1:]], dtype=np.int32)
    return Responses(matrix=np.ascontiguousarray(matrix), item_names=names, person_ids=None)
