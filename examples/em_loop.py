"""A marginal maximum-likelihood EM loop for the 2PL model driven from Python.

Each iteration is one korvane E-step (posterior weights of every examinee
over an ability grid) and one korvane M-step (a few Newton steps per item on
the expected complete-data log-likelihood).  On the shipped LSAT section 6
data it reproduces the published estimates.

Run:  python examples/em_loop.py
"""

import sys
from pathlib import Path

import numpy as np
import numpy.typing as npt

sys.path.insert(0, str(Path(__file__).resolve().parent))

import korvane  # noqa: E402
from lsat import (  # noqa: E402
    PUBLISHED_DIFFICULTY,
    PUBLISHED_DISCRIMINATION,
    PUBLISHED_LOGLIK,
    load_responses,
)


def fit_2pl(
    responses: npt.NDArray[np.int32], n_nodes: int = 81, limit: float = 6.0, max_iter: int = 500, tol: float = 1e-8
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64], float, int]:
    """EM fit of the 2PL model with a standard-normal ability distribution.

    Returns (discrimination, difficulty, log-likelihood, iterations)."""
    n_items = responses.shape[1]
    nodes = np.linspace(-limit, limit, n_nodes)
    # e_step_complete adds the normal(0, 1) log-density to ln(weight), so
    # equal weights give a standard-normal prior.  (Standard-normal weights
    # here would count the prior twice: N(0, 1/2).)  The node spacing as the
    # weight makes the prior's mass on the grid about 1.
    weights = np.full(n_nodes, nodes[1] - nodes[0])
    # The marginal likelihood of an examinee who answered nothing is the
    # prior's mass on the grid; dividing by it normalises the prior exactly.
    blank = np.full((1, n_items), -1, dtype=np.int32)
    a, b = np.ones(n_items), np.zeros(n_items)
    previous = -np.inf
    for iteration in range(1, max_iter + 1):
        posterior, marginal = korvane.e_step_complete(responses, nodes, weights, a, b, 0.0, 1.0)
        _, mass = korvane.e_step_complete(blank, nodes, weights, a, b, 0.0, 1.0)
        loglik = float(np.log(marginal).sum() - len(responses) * np.log(mass[0]))
        if abs(loglik - previous) < tol:
            break
        previous = loglik
        a, b = korvane.m_step_dichotomous_parallel(
            responses, posterior, nodes, a, b,
            20, 1e-8,  # at most 20 Newton steps per item, until the step is below 1e-8
            (0.1, 5.0), (-6.0, 6.0),  # bounds of discrimination and difficulty
            1.0, 0.0,  # full Newton steps, no ridge
        )
    return a, b, loglik, iteration


def main() -> None:
    responses = load_responses()
    a, b, loglik, iterations = fit_2pl(responses)
    print(f"EM on LSAT section 6: {iterations} iterations")
    print("item   a (korvane, published)   b (korvane, published)")
    for j in range(len(a)):
        print(f"{j + 1:4d}   {a[j]:8.4f} {PUBLISHED_DISCRIMINATION[j]:8.4f}"
              f"        {b[j]:8.4f} {PUBLISHED_DIFFICULTY[j]:8.4f}")
    print(f"log-likelihood {loglik:.3f} (published {PUBLISHED_LOGLIK:.3f})")


if __name__ == "__main__":
    main()
