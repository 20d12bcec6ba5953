"""Adaptive tests give the same bits on every vector path of the processor.

The engine computes the information of the dichotomous items eight at a time
on the widest path the processor has; the runs (items, responses, estimates
and standard errors) must not depend on which path that is.  Each path runs
in its own process (KORVANE_VECTOR_PATH is read once per process); a path
this build or processor lacks falls back to the best one, and the comparison
then holds trivially.
"""

import os
import subprocess
import sys

import pytest

_RUNS = r"""
import hashlib
import numpy as np
import korvane_irt as irt

rng = np.random.default_rng(5)
J = 90
dich = J - 20
model = irt.IRTModel.from_parameters(
    rng.uniform(0.5, 2.0, J),
    [float(x) for x in rng.normal(size=dich)] + [tuple(np.sort(rng.normal(size=2))) for _ in range(20)],
    guessing=list(rng.uniform(0.0, 0.2, dich)) + [0.0] * 20,
    model=["3pl"] * (dich - 30) + ["2pl"] * 30 + ["graded"] * 20,
    categories=[(0, 1)] * dich + [(0, 1, 2)] * 20)
digest = hashlib.sha256()
designs = [
    dict(),
    dict(estimator="ml", exposure="randomesque", randomesque=3),
    dict(selection="progressive", estimator="map"),
    dict(exposure="sympson-hetter", calibration_examinees=200, calibration_iterations=2),
]
for rules in designs:
    result = irt.simulate_cat(model, rng.normal(size=200), seed=3, max_items=20, **rules)
    for part in (result.administered, result.responses, result.theta_history, result.se_history):
        digest.update(np.ascontiguousarray(part).tobytes())
print(digest.hexdigest())
"""


def _digest(path):
    env = dict(os.environ)
    env.pop("KORVANE_VECTOR_PATH", None)
    if path is not None:
        env["KORVANE_VECTOR_PATH"] = path
    out = subprocess.run([sys.executable, "-c", _RUNS], env=env, capture_output=True, text=True, check=True,
                         timeout=600)
    return out.stdout.strip()


@pytest.mark.parametrize("path", ["generic", "avx2", "avx512"])
def test_every_vector_path_simulates_the_same_runs(path):
    assert _digest(path) == _digest(None)
