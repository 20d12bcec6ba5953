"""Marginal maximum-likelihood fits of the 1PL, 2PL and 3PL models.

The E-step runs in the korvane kernels (posterior weights over the grid and
the items x nodes expected counts); the M-step is a vectorised Newton (Fisher
scoring for the 3PL) update of every item at once on those counts; the EM
iteration is accelerated by SQUAREM (:mod:`._em`).  The ability distribution
is N(0, 1), integrated on an equally spaced grid with normal weights.

Internally each item is parameterised by slope a and intercept d, with
z = a * theta + d (so the usual difficulty is b = -d / a), and for the 3PL
by gamma = logit(c): every real vector is a valid model, which is what the
extrapolation steps need.
"""

from __future__ import annotations

import math
import warnings
from typing import Any, Sequence


from ._dasktypes import is_dask_collection
from ._dichotomous import _Data, _estep_2pl, _estep_3pl
from ._dichotomous_fit import check_fit, check_items, check_start, em_problem, estimates, standard_errors
from ._estimate_checks import emit
from ._fingerprint import data_fingerprint
from ._priors import check_prior_options, resolve_priors
from ._em import run_em
from ._general import EMProgress
from ._checks import check_beta_prior, check_flag
from ._fitoptions import LOGLIK_TOL, MAX_ITER, TOL, check_em_options
from ._intake import as_responses, report_problems
from ._model import IRTModel
from ._quadrature import DEFAULT_NODES, normal_grid
from ._rasch import check_rasch_model, check_scale, to_rasch
from .errors import DataWarning, ParameterError

__all__ = ["fit", "marginal_loglik"]

_MODELS = ("1pl", "2pl", "3pl")


def marginal_loglik(responses: Any, discrimination: Any, difficulty: Any, guessing: Any = None, *,
                    n_quadpts: int = DEFAULT_NODES, missing: Any = None) -> float:
    """Marginal log-likelihood of responses under known item parameters and a N(0, 1) ability.

    Parameters
    ----------
    responses : array-like
        Persons in rows, items in columns (see :func:`korvane_irt.as_responses`).
    discrimination, difficulty : array-like
        Item slopes a and locations b, z = a (theta - b).
    guessing : array-like, optional
        Lower asymptotes (3PL).
    n_quadpts : int, default 61
        Nodes of the equally spaced grid on [-6, 6].
    missing : number or sequence, optional
        Codes that mean "not answered".

    Returns
    -------
    float
        sum over persons of log sum_q w_q P(x_i | theta_q).
    """
    from ._intake import as_parameter

    resp = as_responses(responses, missing=missing, check=False)
    k = resp.n_items
    a = as_parameter(discrimination, k, "discrimination")
    b = as_parameter(difficulty, k, "difficulty")
    nodes, weights = normal_grid(n_quadpts)
    data = _Data(resp.matrix, nodes, weights)
    if guessing is None:
        return _estep_2pl(data, a, b).loglik
    c = as_parameter(guessing, k, "guessing")
    return _estep_3pl(data, a, b, c).loglik


def _rasch_kind(responses: Any, missing: Any) -> str:
    """"1pl" when every answer is 0 or 1, otherwise "pcm" (a 2-category partial credit item is a Rasch item)."""
    resp = as_responses(responses, missing=missing, model=None, check=False)
    return "1pl" if int(resp.matrix.max(initial=0)) <= 1 else "pcm"


def _has_3pl_items(model: Any) -> bool:
    """Whether a model argument names the 3PL for some item (a name, a list or a dict of names)."""
    names = model.values() if isinstance(model, dict) else model if isinstance(model, (list, tuple)) else [model]
    return any(str(m).lower() in ("3pl", "three-parameter logistic") for m in names)


def _fit_general(responses: Any, model: Any, *, missing: Any, item_names: Sequence[str] | None, n_quadpts: int,
                 max_iter: int, tol: float, loglik_tol: float, accelerate: bool, se: bool,
                 equal_slopes: bool, progress: bool = False, priors: Any = None) -> IRTModel:
    """Polytomous, mixed-format and constrained fits through the item families."""
    from ._general import fit_general
    from ._model import general_model

    check_em_options(max_iter, tol, loglik_tol)
    tol, loglik_tol = float(tol), float(loglik_tol)
    nodes, weights = normal_grid(n_quadpts)
    resp = as_responses(responses, missing=missing, model=None, item_names=item_names, check=False)
    fingerprint = data_fingerprint(resp.matrix, resp.item_names)
    fields = fit_general(resp.matrix, resp.item_names, model, equal_slopes=bool(equal_slopes),
                         n_quadpts=n_quadpts, max_iter=max_iter, tol=tol, loglik_tol=loglik_tol,
                         accelerate=accelerate, se=se, nodes=nodes, weights=weights, progress=progress,
                         priors=priors)
    bank = fields.pop("bank")
    return general_model(bank, data_fingerprint=fingerprint, **fields)


def fit(
    responses: Any,
    model: str = "2pl",
    *,
    missing: Any = None,
    item_names: Sequence[str] | None = None,
    n_quadpts: int = DEFAULT_NODES,
    max_iter: int = MAX_ITER,
    tol: float = TOL,
    loglik_tol: float = LOGLIK_TOL,
    accelerate: bool = True,
    guessing_prior: tuple[float, float] | None = (5.0, 17.0),
    se: bool = True,
    start: dict[str, Any] | None = None,
    equal_slopes: bool = False,
    progress: bool = False,
    priors: Any = None,
    scale: str = "normal",
) -> IRTModel:
    """Fit a unidimensional IRT model of any item families by marginal maximum likelihood.

    The ability distribution is N(0, 1), integrated on ``n_quadpts`` equally
    spaced nodes on [-6, 6] with normal weights.  The logit is
    z = a (theta - b); "1pl" has one slope shared by all items, "2pl" one
    slope per item, "3pl" adds a lower asymptote c per item with a
    Beta(``guessing_prior``) prior (a penalised, maximum a posteriori fit), so
    that c stays away from 0 and 1 when the data say little about it.

    Parameters
    ----------
    responses : array-like
        Persons in rows, items in columns; codes 0/1 for dichotomous items,
        consecutive integers for polytomous ones; NaN, negative codes,
        masked entries and ``missing`` codes are missing answers.  NumPy
        arrays, lists, pandas DataFrames and masked arrays are accepted; a
        Dask array or DataFrame is fitted on the Dask cluster
        (:func:`korvane_irt.distributed.fit`, every model but the plain "3pl").
    model : str, list or dict, default "2pl"
        The item model: one family name for every item, a list with one per
        item, or a dict by item name (a mixed-format test).  Families:
        "1pl", "2pl", "3pl", "graded" (Samejima), "gpcm" (generalized
        partial credit), "pcm" (partial credit, one common slope), "rsm"
        (rating scale: one slope and one set of category thresholds per
        block of rating-scale items with the same number of categories, and
        a location per item) and "nominal" (Bock); see
        :mod:`korvane_irt.families`.  A polytomous item takes consecutive
        integer codes (1..5 is fine): its lowest observed code is category 0.
        "rasch" is the Rasch model in its own form (``scale="rasch"``): the
        1PL when every answer is 0 or 1, the partial credit model otherwise.
    missing : number or sequence of numbers, optional
        Codes that mean "not answered" (for instance 9).
    item_names : sequence of str, optional
        Item names (default: DataFrame column names or item1, item2, ...).
    n_quadpts : int, default 61
        Number of quadrature nodes (at least 5).
    max_iter : int, default 1000
        Maximum number of E-steps.
    tol : float, default 1e-4 (any real number: Python or NumPy)
        Convergence: largest change of any parameter (slope, intercept, logit
        of c) over an accelerated cycle ...
    loglik_tol : float, default 1e-9
        ... and relative change of the log-likelihood, both below their tolerance.
    accelerate : bool, default True
        SQUAREM acceleration (False: plain EM, much slower).
    guessing_prior : (float, float) or None, default (5, 17)
        Beta prior parameters of c for the 3PL (mode 0.2), both at least 1.
        The 3PL estimates are then maximum a posteriori (MAP): c is pulled
        towards the prior's mode where the data say little about it (easy
        items), and the SEs come from the information of the penalised
        likelihood, so they include the prior (for an easy item the SE of c
        is about the prior's SD); ``summary()`` and ``.items`` say so.
        ``None`` gives plain maximum likelihood, with the same runaway checks
        as every other estimate (an asymptote the data do not identify is
        flagged, not hidden).  3PL items of a mixed model keep Beta(5, 17).
    se : bool, default True
        Compute standard errors and the covariance matrix from the observed
        information of the marginal likelihood.
    start : dict, optional
        Start values ``{"discrimination": ..., "difficulty": ..., "guessing": ...}``
        for a 1PL, 2PL or 3PL fit given by name (slopes within ±100,
        locations within ±1000, asymptotes in [0, 1)); any other fit
        refuses it (they start from values computed from the data).
    equal_slopes : bool, default False
        One common slope for every item that has a slope.  Only True or
        False are taken (as for ``accelerate``, ``se`` and ``progress``).
    progress : bool, default False
        While stderr is a terminal, show a counter of the E-steps (tqdm when
        installed) with the current log-likelihood (log-posterior for the 3PL
        and fits with priors) and its change over the last cycle.  The EM
        stops on its convergence rules, so the counter has no total.
    priors : "weak", dict or None, default None
        Priors on the slopes and intercepts, for a penalised (maximum a
        posteriori) fit that stays finite on data where maximum likelihood
        has no finite maximum (few persons, Guttman patterns, items almost
        everybody gets right): ``{"slope": ("lognormal", mu, sigma),
        "intercept": ("normal", mean, sd)}`` (either key may be left out;
        ``("normal", mean, sd)`` is also accepted for slopes, to allow
        negative ones), or ``"weak"`` for ``{"slope": ("lognormal", 0, 0.5),
        "intercept": ("normal", 0, 2)}``.  The slope prior applies to every
        family's slope a (once for a shared slope); the intercept prior to
        the slope-intercept intercepts: d of the 1PL/2PL/3PL, d_k of graded
        and nominal items, c_k of GPCM/PCM items, loc and tau_k of rating
        scale items.  The log-likelihood, AIC and BIC stay those of the
        data; the SEs are those of the penalised fit.  A fit with priors
        runs the item-family engine for every model (``start`` is not used).
    scale : {"normal", "rasch"}, default "normal"
        "normal": ability N(0, 1) and slopes estimated.  "rasch": the Rasch
        form of a common-slope model ("1pl", "pcm", "rsm" or a list of them;
        one slope for all items): slope 1, ability N(0, sigma^2) with sigma
        estimated (``ability_sd``), locations and thresholds in logits.  It
        is the common-slope fit itself, re-expressed (theta_R = a theta,
        b_R = a b, sigma = a): the same log-likelihood to the bit, SEs by the
        delta method from its covariance.  The model's scores, curves and
        simulations are then in logits, and ``.items`` flags disordered
        thresholds.

    Returns
    -------
    IRTModel
        Estimates, standard errors, covariance, log-likelihood, AIC, BIC,
        iterations and convergence flag; ``.items`` is the table of it all.
        ``converged`` is True only when the EM met its stopping rules *and*
        no estimate ran away: items whose slope exceeds 10 in size, whose
        location exceeds 20 (or intercept 30), whose parameters the observed
        information does not identify, or whose SEs exceed 10 or are not
        finite are named in one :class:`DataWarning`, in ``warnings`` and in
        the ``flag`` column of ``.items``; SEs that cannot be estimated are
        NaN with the reason in ``se_note``.

    Raises
    ------
    ResponseError
        Unusable responses (codes other than 0/1 for a dichotomous item, a
        polytomous item with a code between its lowest and highest that
        nobody gave, items nobody answered, items without variance, fewer
        than two persons).
    ParameterError
        Unknown model or invalid options.
    KernelError
        A kernel failed.

    Examples
    --------
    >>> import korvane_irt as irt
    >>> m = irt.fit(irt.datasets.load_lsat6(), "2pl")
    >>> round(m.loglik, 2)
    -2466.65
    """
    equal_slopes = check_flag(equal_slopes, "equal_slopes")
    accelerate = check_flag(accelerate, "accelerate")
    se = check_flag(se, "se")
    progress = check_flag(progress, "progress")
    scale = check_scale(scale)
    if isinstance(model, str) and model.lower() == "rasch":
        scale = "rasch"
        model = "1pl" if is_dask_collection(responses) else _rasch_kind(responses, missing)
    elif isinstance(model, (list, tuple, dict)):
        # "rasch" for some items of a list or dict: their 1PL in the Rasch form, with the rest
        entries = list(model.values()) if isinstance(model, dict) else list(model)
        if any(isinstance(m, str) and m.lower() == "rasch" for m in entries):
            scale = "rasch"
            swap = (lambda m: "1pl" if isinstance(m, str) and m.lower() == "rasch" else m)
            model = ({k: swap(v) for k, v in model.items()} if isinstance(model, dict)
                     else [swap(m) for m in model])
    rasch = scale == "rasch"
    if rasch:
        # the common-slope fit, re-expressed at the end (to_rasch)
        check_rasch_model(model)
        equal_slopes = not (isinstance(model, str) and model.lower() == "1pl")
    if is_dask_collection(responses):
        from . import distributed

        fitted = distributed.fit(responses, model, missing=missing, item_names=item_names, n_quadpts=n_quadpts,
                                 max_iter=max_iter, tol=tol, loglik_tol=loglik_tol, accelerate=accelerate,
                                 se=se, start=start, equal_slopes=equal_slopes, priors=priors)
        return to_rasch(fitted) if rasch else fitted
    resolved = resolve_priors(priors)
    ml_guessing = guessing_prior is None
    # Beta(1, 1) is flat: the penalised fit is then plain maximum likelihood
    alpha, beta = (1.0, 1.0) if ml_guessing else check_beta_prior(guessing_prior)
    kind = str(model).lower() if isinstance(model, str) else ""
    if kind == "2pl" and equal_slopes:
        kind = "1pl"
    if resolved is not None:
        check_prior_options(kind, (5.0, 17.0) if ml_guessing else guessing_prior, start)
        if ml_guessing and kind == "3pl":
            raise ParameterError("a 3PL fit with priors= keeps the Beta(5, 17) prior on c; leave guessing_prior out")
    by_name = kind in _MODELS and not (equal_slopes and kind == "3pl") and resolved is None
    if start is not None and not by_name:
        raise ParameterError(
            "start= sets the start values of a 1PL, 2PL or 3PL fit given by name; polytomous, mixed and "
            "constrained fits start from values computed from the data, so leave start out")
    if not by_name:
        if (ml_guessing or (alpha, beta) != (5.0, 17.0)) and _has_3pl_items(model):
            raise ParameterError("guessing_prior applies to a 3PL fit given by name; 3PL items of a mixed "
                                 "model keep the Beta(5, 17) prior on c, so leave guessing_prior out")
        general = _fit_general(responses, model, missing=missing, item_names=item_names, n_quadpts=n_quadpts,
                               max_iter=max_iter, tol=tol, loglik_tol=loglik_tol, accelerate=accelerate, se=se,
                               equal_slopes=equal_slopes, progress=progress, priors=resolved)
        return to_rasch(general) if rasch else general
    check_em_options(max_iter, tol, loglik_tol)
    tol, loglik_tol = float(tol), float(loglik_tol)
    nodes, weights = normal_grid(n_quadpts)
    resp = as_responses(responses, missing=missing, model=kind, item_names=item_names, check=False)
    X, names = resp.matrix, resp.item_names
    report_problems(X, names, int(X.min()), kind, may_be_transposed=True, items=False, stacklevel=3)
    answered, correct = check_items(X, names)
    data = _Data(X, nodes, weights)
    problem = em_problem(kind, data, answered, correct, (alpha, beta), check_start(start, kind, X.shape[1]))
    bar = EMProgress(max_iter, progress, "log-posterior" if kind == "3pl" and not ml_guessing else "log-likelihood")
    try:
        result = run_em(problem.e_step, problem.m_step, problem.start, max_iter=max_iter, tol=tol,
                        loglik_tol=loglik_tol, accelerate=accelerate, log_prior=problem.log_prior, callback=bar)
    finally:
        bar.close()
    if not result.converged:
        warnings.warn(f"the EM did not converge within max_iter={max_iter} E-steps; raise max_iter or loosen tol",
                      DataWarning, stacklevel=2)
    est = estimates(kind, result, X.shape[1])
    fields: dict[str, Any] = dict(loglik=float(result.estep.loglik))
    info = None
    if se:
        fields, info = standard_errors(kind, data, est, (alpha, beta), names)
    fields, found = check_fit(kind, est, names, fields, info)
    emit(found, stacklevel=2)
    loglik = fields["loglik"]
    out = IRTModel(kind=kind, discrimination=est.a, difficulty=est.b, guessing=est.c, item_names=names,
                   aic=-2.0 * loglik + 2.0 * est.n_parameters,
                   bic=-2.0 * loglik + est.n_parameters * math.log(X.shape[0]), n_iter=result.n_iter,
                   converged=bool(result.converged and found.clean), n_persons=X.shape[0],
                   n_parameters=est.n_parameters, n_quadpts=int(n_quadpts),
                   guessing_prior=(alpha, beta) if kind == "3pl" and not ml_guessing else None, warnings=found.warnings,
                   flags=found.flags, data_fingerprint=data_fingerprint(X, names), **fields)
    return to_rasch(out) if rasch else out
