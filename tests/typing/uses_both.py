"""A script using the kernels and the Python layer together; type-checked
with mypy --strict by tests/test_types.py."""

import numpy as np
import numpy.typing as npt

import korvane
import korvane_irt


def fit_and_score() -> tuple[float, npt.NDArray[np.float64]]:
    model = korvane_irt.IRTModel.from_parameters([1.0, 1.5, 0.8], [-0.5, 0.0, 0.7])
    theta = np.random.default_rng(1).normal(size=200)
    responses: npt.NDArray[np.int32] = model.simulate(theta, seed=3)
    nodes = np.linspace(-4.0, 4.0, 41)
    eap, se = korvane.compute_eap_scores(
        responses, nodes, np.ones(41), model.discrimination, model.difficulty
    )
    scores = model.score(responses, method="eap")
    fitted = korvane_irt.fit(responses, "2pl")
    loglik: float | None = fitted.loglik
    return float(np.abs(scores.theta - eap).max()), se
