"""The in-process 1PL, 2PL and 3PL fit, step by step: check the items, set up the EM, report.

:func:`korvane_irt.fit` calls these for a dichotomous model given by name;
the numerics (E-steps, M-steps, information) are in :mod:`._dichotomous`.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any, Callable, Mapping, Sequence

import numpy as np

from ._dichotomous import (_Data, _covariance, _estep_2pl, _estep_3pl, _information_2pl, _information_3pl,
                           _mstep_1pl, _mstep_2pl, _mstep_3pl, _safe_slope, _se, _sigmoid, _start_values)
from ._em import EMResult, EStepResult, run_em
from ._estimate_checks import SE_LIMIT, Findings, ItemValues, check_estimates, null_items
from ._intake import _names_list, as_parameter, item_counts
from ._checks import MAX_LOCATION, MAX_SLOPE
from .errors import ParameterError, ResponseError

__all__ = ["check_items", "check_counts", "check_start", "starts", "EMProblem", "em_problem", "Estimates", "estimates",
           "standard_errors", "report_information", "check_fit"]


def check_items(X: np.ndarray, names: Sequence[str]) -> tuple[np.ndarray, np.ndarray]:
    """Answered and right counts per item; items nobody answered or without variance are errors."""
    if X.shape[0] < 2:
        raise ResponseError("at least two persons are needed to fit a model")
    answered, correct, _ = item_counts(X, int(X.min()))
    check_counts(answered, correct, names)
    return answered, correct


def check_counts(answered: np.ndarray, correct: np.ndarray, names: Sequence[str]) -> None:
    """Items nobody answered, and items answered all right or all wrong, are errors naming them."""
    nobody = [names[j] for j in np.flatnonzero(answered == 0)]
    if nobody:
        raise ResponseError(f"nobody answered the items {_names_list(nobody)}; remove them before fitting")
    flat = [j for j in np.flatnonzero((correct == 0) | (correct == answered))]
    if flat:
        detail = ", ".join(f"{names[j]} ({'all wrong' if correct[j] == 0 else 'all right'})" for j in flat[:8])
        raise ResponseError(
            f"every answer to the items {detail}{' ...' if len(flat) > 8 else ''} is the same, so their "
            "parameters have no finite estimate; remove these items before fitting"
        )


@dataclass(frozen=True)
class EMProblem:
    """What the EM driver needs: E-step, M-step, start vector and the log prior (3PL)."""

    e_step: Callable[[np.ndarray], EStepResult]
    m_step: Callable[[EStepResult, np.ndarray], np.ndarray]
    start: np.ndarray
    log_prior: Callable[[np.ndarray], float] | None = None


_START_KEYS = ("discrimination", "difficulty", "guessing")


def check_start(start: Any, kind: str, n_items: int) -> dict[str, np.ndarray] | None:
    """The user's start values as float64 vectors, each inside the range a model may hold, or a ParameterError.

    Slopes within ±MAX_SLOPE, locations within ±MAX_LOCATION, asymptotes in
    [0, 1) and only for the 3PL: a start beyond them is not a start but an
    overflow waiting to happen.
    """
    if start is None:
        return None
    if not isinstance(start, Mapping):
        raise ParameterError(f"start must be a dict such as {{'discrimination': ..., 'difficulty': ...}}, "
                             f"not {type(start).__name__}")
    unknown = [str(k) for k in start if k not in _START_KEYS]
    if unknown:
        raise ParameterError(f"start has the keys {', '.join(repr(k) for k in unknown)}; use "
                             f"{', '.join(repr(k) for k in _START_KEYS)}")
    if "guessing" in start and kind != "3pl":
        raise ParameterError(f"start gives 'guessing', but a {kind.upper()} model has no lower asymptote; leave it out")
    out: dict[str, np.ndarray] = {}
    limits = {"discrimination": (-MAX_SLOPE, MAX_SLOPE), "difficulty": (-MAX_LOCATION, MAX_LOCATION),
              "guessing": (0.0, 1.0)}
    for key in _START_KEYS:
        if key not in start:
            continue
        v = as_parameter(start[key], n_items, f"start {key}")
        lo, hi = limits[key]
        if np.any(v < lo) or np.any(v > hi) or (key == "guessing" and np.any(v >= 1.0)):
            span = "[0, 1)" if key == "guessing" else f"±{hi:g}"
            raise ParameterError(f"start {key} must lie within {span}; the largest given is "
                                 f"{float(np.max(np.abs(v))):g}")
        out[key] = v
    return out


def starts(X: Any, answered: np.ndarray, correct: np.ndarray,
            start: dict[str, Any] | None) -> tuple[np.ndarray, np.ndarray]:
    a0, d0 = _start_values(X, answered, correct)
    n_items = X.shape[1]
    if start and "discrimination" in start:
        a0 = as_parameter(start["discrimination"], n_items, "start discrimination")
    if start and "difficulty" in start:
        d0 = -a0 * as_parameter(start["difficulty"], n_items, "start difficulty")
    return a0, d0


def _problem_2pl(data: _Data, a0: np.ndarray, d0: np.ndarray) -> EMProblem:
    J = a0.size

    def e_step(p: np.ndarray) -> EStepResult:
        return _estep_2pl(data, p[:J], -p[J:] / _safe_slope(p[:J]))

    def m_step(est: EStepResult, p: np.ndarray) -> np.ndarray:
        return np.concatenate(_mstep_2pl(est.r, est.n, data.nodes, p[:J], p[J:]))

    return EMProblem(e_step, m_step, np.concatenate([a0, d0]))


def _problem_1pl(data: _Data, a0: np.ndarray, d0: np.ndarray) -> EMProblem:
    J = a0.size

    def e_step(p: np.ndarray) -> EStepResult:
        a = np.full(J, p[0])
        return _estep_2pl(data, a, -p[1:] / _safe_slope(a))

    def m_step(est: EStepResult, p: np.ndarray) -> np.ndarray:
        a, d = _mstep_1pl(est.r, est.n, data.nodes, float(p[0]), p[1:])
        return np.concatenate([[a], d])

    return EMProblem(e_step, m_step, np.concatenate([[float(np.mean(a0))], d0]))


def _problem_3pl(data: _Data, a0: np.ndarray, d0: np.ndarray, prior: tuple[float, float],
                 start: dict[str, Any] | None) -> EMProblem:
    J = a0.size
    alpha, beta = prior

    def e_step(p: np.ndarray) -> EStepResult:
        a, d, g = p[:J], p[J:2 * J], p[2 * J:]
        return _estep_3pl(data, a, -d / _safe_slope(a), _sigmoid(g))

    def m_step(est: EStepResult, p: np.ndarray) -> np.ndarray:
        return np.concatenate(_mstep_3pl(est.r, est.n, data.nodes, p[:J], p[J:2 * J], p[2 * J:], alpha, beta))

    def log_prior(p: np.ndarray) -> float:
        c = _sigmoid(p[2 * J:])
        # an extrapolated step may put c at 0 or 1 in floating point: the prior is then -inf and
        # the EM rejects the step, which needs no RuntimeWarning
        with np.errstate(divide="ignore"):
            return float(np.sum((alpha - 1.0) * np.log(c) + (beta - 1.0) * np.log1p(-c)))

    # start at the prior's mode, kept inside (0, 1): a Beta(1, b) prior has its mode at c = 0
    c0 = (alpha - 1.0) / (alpha + beta - 2.0) if alpha + beta > 2.0 else 0.1
    c0 = min(max(c0, 0.02), 0.5)
    g0 = np.full(J, math.log(c0 / (1.0 - c0)))
    if start and "guessing" in start:
        cs = np.clip(as_parameter(start["guessing"], J, "start guessing"), 1e-4, 1 - 1e-4)
        g0 = np.log(cs / (1.0 - cs))
    # start from a short 2PL fit, with the intercepts shifted for the asymptote
    two = _problem_2pl(data, a0, d0)
    pre = run_em(two.e_step, two.m_step, two.start, max_iter=30, tol=1e-3, loglik_tol=1e-6)
    x0 = np.concatenate([pre.params[:J] * 1.2, pre.params[J:] - 0.5, g0])
    return EMProblem(e_step, m_step, x0, log_prior)


def em_problem(kind: str, data: _Data, answered: np.ndarray, correct: np.ndarray, prior: tuple[float, float],
               start: dict[str, Any] | None) -> EMProblem:
    """The EM set-up of a 1PL, 2PL or 3PL fit, from start values or the user's ``start``."""
    a0, d0 = starts(data.X, answered, correct, start)
    if kind == "2pl":
        return _problem_2pl(data, a0, d0)
    if kind == "1pl":
        return _problem_1pl(data, a0, d0)
    return _problem_3pl(data, a0, d0, prior, start)


@dataclass(frozen=True)
class Estimates:
    """Slopes, intercepts, asymptotes and the number of free parameters of a fitted dichotomous model."""

    a: np.ndarray
    d: np.ndarray
    c: np.ndarray
    n_parameters: int

    @property
    def b(self) -> np.ndarray:
        return -self.d / _safe_slope(self.a)


def estimates(kind: str, result: EMResult, n_items: int) -> Estimates:
    p = result.params
    J = n_items
    if kind == "2pl":
        return Estimates(p[:J], p[J:], np.zeros(J), 2 * J)
    if kind == "1pl":
        return Estimates(np.full(J, p[0]), p[1:], np.zeros(J), J + 1)
    return Estimates(p[:J], p[J:2 * J], _sigmoid(p[2 * J:]), 3 * J)


def _reduced_1pl(info: np.ndarray) -> np.ndarray:
    """The information in (a, d_1..d_J) of a 1PL from that in (a_j, d_j) item by item."""
    J = info.shape[0] // 2
    J1 = np.zeros((2 * J, J + 1))
    J1[0::2, 0] = 1.0
    J1[1::2, 1:] = np.eye(J)
    reduced: np.ndarray = J1.T @ info @ J1
    return reduced


def _delta_1pl(info: np.ndarray, est: Estimates,
               names: Sequence[str]) -> tuple[np.ndarray, tuple[str, ...], str | None]:
    """Covariance of (a, b_1..b_J) from the information in (a_j, d_j) item by item, with one common a."""
    J = est.a.size
    cov_nat, reason = _covariance(_reduced_1pl(info))
    T = np.zeros((J + 1, J + 1))
    T[0, 0] = 1.0
    T[1:, 0] = est.d / est.a[0] ** 2
    T[1:, 1:] = np.eye(J) * (-1.0 / est.a[0])
    return T @ cov_nat @ T.T, ("a",) + tuple(f"b[{nm}]" for nm in names), reason


def _delta_items(info: np.ndarray, est: Estimates, p_item: int,
                 names: Sequence[str]) -> tuple[np.ndarray, tuple[str, ...], str | None]:
    """Covariance of (a..., b..., [c...]) from the information in (a_j, d_j[, c_j]) item by item."""
    J = est.a.size
    cov_nat, reason = _covariance(info)
    T = np.zeros((p_item * J, p_item * J))
    for j in range(J):
        T[j, p_item * j] = 1.0
        T[J + j, p_item * j] = est.d[j] / est.a[j] ** 2
        T[J + j, p_item * j + 1] = -1.0 / est.a[j]
        if p_item == 3:
            T[2 * J + j, p_item * j + 2] = 1.0
    labels = tuple(f"a[{nm}]" for nm in names) + tuple(f"b[{nm}]" for nm in names)
    if p_item == 3:
        labels += tuple(f"c[{nm}]" for nm in names)
    return T @ cov_nat @ T.T, labels, reason


def standard_errors(kind: str, data: _Data, est: Estimates, prior: tuple[float, float],
                    names: Sequence[str]) -> tuple[dict[str, Any], np.ndarray]:
    """Observed-information covariance of the reported parameters, their SEs and the log-likelihood.

    Returns the model fields and the information in (a_j, d_j[, c_j]) item by item.
    """
    if kind == "3pl":
        info, e = _information_3pl(data, est.a, est.d, est.c, *prior)
    else:
        info, e = _information_2pl(data, est.a, est.d)
    return report_information(kind, info, float(e.loglik), est, names), info


def report_information(kind: str, info: np.ndarray, loglik: float, est: Estimates,
                       names: Sequence[str]) -> dict[str, Any]:
    """The model fields (covariance, SEs, log-likelihood) from the item-major information (a_j, d_j[, c_j])."""
    J = est.a.size
    if kind == "1pl":
        cov, labels, reason = _delta_1pl(info, est, names)
        s = _se(cov)
        return dict(loglik=loglik, covariance=cov, parameter_names=labels, se_note=reason,
                    se_discrimination=np.full(J, s[0]), se_difficulty=s[1:], se_guessing=None)
    p_item = 3 if kind == "3pl" else 2
    cov, labels, reason = _delta_items(info, est, p_item, names)
    s = _se(cov)
    return dict(loglik=loglik, covariance=cov, parameter_names=labels, se_discrimination=s[:J], se_note=reason,
                se_difficulty=s[J:2 * J], se_guessing=s[2 * J:] if p_item == 3 else None)


def check_fit(kind: str, est: Estimates, names: Sequence[str], fields: dict[str, Any],
              info: np.ndarray | None) -> tuple[dict[str, Any], Findings]:
    """The runaway-estimate rules on a 1PL, 2PL or 3PL fit; the fields with bad SEs set to NaN.

    ``info`` is the information in (a_j, d_j[, c_j]) item by item (None
    without SEs).  Returns the updated fields and the findings.
    """
    J = est.a.size
    with_se = info is not None and "se_difficulty" in fields
    values = []
    for j in range(J):
        ses = np.empty(0)
        if with_se:
            ses = np.array([fields["se_discrimination"][j], fields["se_difficulty"][j]])
        values.append(ItemValues(float(est.a[j]), est.b[j:j + 1], est.d[j:j + 1], ses))
    reason: str | None = None
    items: list[int] = []
    if with_se:
        assert info is not None
        if kind == "1pl":
            owners: list[list[int]] = [list(range(J))] + [[j] for j in range(J)]
            reason, items = null_items(_reduced_1pl(info), owners)
        else:
            p_item = info.shape[0] // J
            reason, items = null_items(info, [[k // p_item] for k in range(info.shape[0])])
    found = check_estimates(names, values, info_reason=reason, info_items=items, with_se=with_se)
    out = dict(fields)
    if found.se_items:
        cov = np.array(out["covariance"], dtype=np.float64, copy=True)
        labels = out["parameter_names"]
        for key in ("se_discrimination", "se_difficulty", "se_guessing"):
            if out.get(key) is not None:
                out[key] = np.array(out[key], dtype=np.float64, copy=True)
        for j in found.se_items:
            tags = {f"b[{names[j]}]", f"c[{names[j]}]"} | ({f"a[{names[j]}]"} if kind != "1pl" else set())
            rows = [k for k, lab in enumerate(labels) if lab in tags]
            cov[rows, :] = np.nan
            cov[:, rows] = np.nan
            out["se_difficulty"][j] = np.nan
            if kind != "1pl":
                out["se_discrimination"][j] = np.nan
            if out.get("se_guessing") is not None:
                out["se_guessing"][j] = np.nan
        common = float(out["se_discrimination"][0])
        if kind == "1pl" and not (np.isfinite(common) and common <= SE_LIMIT):
            out["se_discrimination"][:] = np.nan
            cov[0, :] = np.nan
            cov[:, 0] = np.nan
        out["covariance"] = cov
    if found.se_note is not None:
        out["se_note"] = found.se_note
    return out, found
