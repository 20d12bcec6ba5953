"""DIF screens hold their level when the groups differ in mean ability (impact).

Data are simulated without DIF; every item of every replication is one trial
of the 5 % test.  The rate of each condition must lie within about three
binomial standard errors of 0.05.  The uncorrected SIBTEST and MH on the rest
score, which flag far too often under impact, show that the check has the
power to see the fault.
"""

import numpy as np
import pytest

import korvane_irt as irt

N_ITEMS = 25


def simulate(rng, n, focal_mean, categories, missing):
    """Persons by items from the 2PL (categories=2) or a graded model; 30 % of the persons are focal."""
    a = rng.uniform(0.8, 2.0, N_ITEMS)
    b = rng.normal(0.0, 1.0, N_ITEMS)
    focal = rng.random(n) < 0.3
    theta = rng.normal(size=n) + np.where(focal, focal_mean, 0.0)
    steps = np.linspace(-0.6, 0.6, categories - 1) if categories > 2 else np.zeros(1)
    u = rng.random((n, N_ITEMS))
    x = sum((u < 1 / (1 + np.exp(-a * (theta[:, None] - b - s)))).astype(float) for s in steps)
    x[rng.random(x.shape) < missing] = np.nan
    return x, np.where(focal, "focal", "reference")


def rates(seed, n, focal_mean, categories, missing, reps):
    rng = np.random.default_rng(seed)
    p = {"sibtest": [], "mh": [], "sibtest uncorrected": [], "mh rest": []}
    for _ in range(reps):
        x, group = simulate(rng, n, focal_mean, categories, missing)
        both = irt.dif(x, group, reference="reference", method="all")
        p["sibtest"].extend(both.sibtest.p)
        p["mh"].extend(both.mh.p)
        if focal_mean == -1.0:
            p["sibtest uncorrected"].extend(irt.dif(x, group, reference="reference", regression_correction=False).p)
            p["mh rest"].extend(irt.dif(x, group, reference="reference", method="mh", matching="rest").p)
    return {k: np.array(v) for k, v in p.items() if v}


@pytest.mark.parametrize(
    "focal_mean, categories, missing, n, reps",
    [
        (0.0, 2, 0.0, 1500, 12),
        (-0.5, 2, 0.0, 1500, 12),
        (-1.0, 2, 0.0, 1500, 12),
        (0.0, 2, 0.1, 1500, 12),
        (-0.5, 2, 0.1, 1500, 12),
        (-1.0, 2, 0.1, 1500, 12),
        (-0.5, 3, 0.0, 1500, 12),
        (-1.0, 3, 0.1, 1500, 12),
        (-0.5, 2, 0.1, 400, 12),  # a small sample
    ],
    ids=["0", "-0.5", "-1", "0-missing", "-0.5-missing", "-1-missing", "graded-0.5", "graded-1-missing",
         "small-0.5-missing"],
)
def test_items_without_dif_are_flagged_at_the_nominal_rate(focal_mean, categories, missing, n, reps):
    seed = int(1000 * -focal_mean) + 10 * categories + int(100 * missing) + n
    found = rates(seed, n, focal_mean, categories, missing, reps)
    trials = reps * N_ITEMS
    bound = 3 * np.sqrt(0.05 * 0.95 / trials)  # 300 trials: 0.05 +- 0.038
    for method in ("sibtest", "mh"):
        p = found[method]
        assert np.isfinite(p).all()
        assert abs(np.mean(p < 0.05) - 0.05) < bound, (method, np.mean(p < 0.05))
    if focal_mean == -1.0:
        # the statistics without the corrections flag several times too often in the same data
        assert np.mean(found["sibtest uncorrected"] < 0.05) > 0.15
        assert np.mean(found["mh rest"] < 0.05) > 0.15
