"""The EM driver: E-step and M-step supplied by the caller, SQUAREM acceleration here.

The parameters are one flat float64 vector in an unconstrained form chosen by
the caller (for instance slope and intercept), so that the extrapolated points
SQUAREM proposes are always valid models.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Callable

import numpy as np

__all__ = ["EStepResult", "EMResult", "run_em"]


@dataclass(frozen=True)
class EStepResult:
    """Result of one E-step.

    Attributes
    ----------
    r : numpy.ndarray
        (n_items, n_quad) expected number of correct answers per node.
    n : numpy.ndarray
        (n_items, n_quad) expected number of answers per node.
    loglik : float
        Marginal log-likelihood at the parameters the E-step was run with.
    posterior : numpy.ndarray or None
        (n_persons, n_quad) posterior weights, when the E-step keeps them.
    """

    r: np.ndarray
    n: np.ndarray
    loglik: float
    posterior: np.ndarray | None = None


@dataclass(frozen=True)
class EMResult:
    """Outcome of :func:`run_em`.

    Attributes
    ----------
    params : numpy.ndarray
        Final parameter vector.
    estep : EStepResult
        E-step at ``params`` (its ``loglik`` is the final log-likelihood).
    objective : float
        Log-likelihood plus log prior at ``params``.
    n_iter : int
        Number of E-steps run (each followed by an M-step, except the last).
    n_cycles : int
        Number of accelerated cycles (three E-steps each, fewer at the end).
    converged : bool
        Whether both stopping rules were met within ``max_iter`` E-steps.
    history : list of float
        Objective after every accepted cycle.
    """

    params: np.ndarray
    estep: EStepResult
    objective: float
    n_iter: int
    n_cycles: int
    converged: bool
    history: list[float]


def run_em(
    e_step: Callable[[np.ndarray], EStepResult],
    m_step: Callable[[EStepResult, np.ndarray], np.ndarray],
    start: np.ndarray,
    *,
    max_iter: int = 1000,
    tol: float = 1e-5,
    loglik_tol: float = 1e-10,
    accelerate: bool = True,
    log_prior: Callable[[np.ndarray], float] | None = None,
    callback: Callable[[int, float], None] | None = None,
) -> EMResult:
    """Maximise a marginal likelihood by EM with SQUAREM extrapolation.

    One cycle maps the current point theta0 through two EM updates (theta1,
    theta2), extrapolates along the squared-iteration step (Varadhan and
    Roland's SqS3 step length), and then applies one EM update to the
    extrapolated point.  The extrapolated point is accepted only if its
    objective is not below that of theta1; otherwise the step length is halved
    towards the plain double EM step, which never lowers it.  So the objective
    of the accepted points never goes down.

    Parameters
    ----------
    e_step : callable
        ``e_step(params) -> EStepResult``: expected counts and log-likelihood.
    m_step : callable
        ``m_step(estep, params) -> params``: the maximiser of the expected
        complete-data objective given the counts.
    start : numpy.ndarray
        Start values.
    max_iter : int, default 1000
        Maximum number of E-steps.
    tol : float, default 1e-5
        Stop when the largest absolute parameter change of a cycle is below
        ``tol`` ...
    loglik_tol : float, default 1e-10
        ... and the relative change of the objective is below ``loglik_tol``.
    accelerate : bool, default True
        SQUAREM cycles; False runs plain EM (one E-step per iteration).
    log_prior : callable, optional
        Log prior density of the parameters, added to the log-likelihood in the
        objective (for penalised fits).
    callback : callable, optional
        ``callback(n_iter, objective)`` after every accepted point.

    Returns
    -------
    EMResult
        Final parameters, the E-step there and the iteration counts.
    """
    prior = log_prior or (lambda p: 0.0)
    counter = [0]

    def estep(p: np.ndarray) -> tuple[EStepResult, float]:
        counter[0] += 1
        res = e_step(p)
        return res, float(res.loglik) + float(prior(p))

    x0 = np.array(start, dtype=np.float64)
    e0, f0 = estep(x0)
    history = [f0]
    converged = False
    cycles = 0

    def stop(x_old: np.ndarray, x_new: np.ndarray, f_old: float, f_new: float) -> bool:
        if not (np.all(np.isfinite(x_new)) and np.isfinite(f_new)):
            return False
        dx = float(np.max(np.abs(x_new - x_old))) if x_new.size else 0.0
        df = abs(f_new - f_old) / max(abs(f_old), 1.0)
        return dx < tol and df < loglik_tol

    while counter[0] < max_iter:
        cycles += 1
        x1 = m_step(e0, x0)
        if not accelerate:
            e1, f1 = estep(x1)
            done = stop(x0, x1, f0, f1)
            x0, e0, f0 = x1, e1, f1
            history.append(f0)
            if callback is not None:
                callback(counter[0], f0)
            if done:
                converged = True
                break
            continue
        e1, f1 = estep(x1)
        if counter[0] >= max_iter:
            x0, e0, f0 = x1, e1, f1
            history.append(f0)
            break
        x2 = m_step(e1, x1)
        r = x1 - x0
        v = (x2 - x1) - r
        rr = float(np.dot(r, r))
        vv = float(np.dot(v, v))
        alpha = -np.sqrt(rr / vv) if vv > 0 else -1.0
        alpha = min(alpha, -1.0)
        # Try the extrapolated point; back off towards alpha = -1 (which is x2).
        while True:
            xe = x0 - 2.0 * alpha * r + alpha * alpha * v
            ee, fe = estep(xe)
            if (np.isfinite(fe) and fe >= f1) or alpha == -1.0 or counter[0] >= max_iter:
                break
            alpha = (alpha - 1.0) / 2.0
            if alpha > -1.01:
                alpha = -1.0
        if not (np.isfinite(fe) and fe >= f1):
            # Even the double EM step did not help (numerically flat): keep x1.
            xe, ee, fe = x1, e1, f1
        if counter[0] >= max_iter:
            x0, e0, f0 = xe, ee, fe
            history.append(f0)
            break
        x3 = m_step(ee, xe)
        e3, f3 = estep(x3)
        if not (np.isfinite(f3) and f3 >= fe - 1e-12 * max(abs(fe), 1.0)):
            # The M-step is solved numerically; if it ever loses ground, stay put.
            x3, e3, f3 = xe, ee, fe
        done = stop(x0, x3, f0, f3)
        x0, e0, f0 = x3, e3, f3
        history.append(f0)
        if callback is not None:
            callback(counter[0], f0)
        if done:
            converged = True
            break
    return EMResult(
        params=x0, estep=e0, objective=f0, n_iter=counter[0], n_cycles=cycles, converged=converged, history=history
    )
