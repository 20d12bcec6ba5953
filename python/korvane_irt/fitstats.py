"""Model fit, person fit, model comparison and reliability.

* :func:`model_fit`: the limited-information statistics M2 (0/1 items;
  Maydeu-Olivares and Joe, 2005, 2006) and C2 (polytomous and mixed tests;
  Cai and Monroe, 2014) with RMSEA, SRMSR, CFI and TLI, and the full-table
  G2 where every response pattern can be enumerated.
* :func:`person_fit`: the standardised log-likelihood lz (Drasgow, Levine
  and Williams, 1985; "Zh" for polytomous items) and Snijders' (2001) lz*
  for estimated abilities, with p values.
* :func:`compare`: information criteria and likelihood-ratio tests of
  nested models.
* :func:`reliability`: marginal and empirical reliability, with the test
  information and conditional standard-error curves.
"""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any, Sequence

import numpy as np
from numpy.typing import ArrayLike

from ._bank import ItemBank
from ._checks import check_memory
from ._distributions import chi2_sf, rmsea_interval
from ._engine import build_map
from ._limited import (BLOCK, blocks, joint_counts, layout, margin_count, model_margins, observed_margins,
                       quadratic_statistic)
from ._quadrature import normal_grid
from ._tables import make_table
from ._text import format_columns
from .diagnostics import model_codes
from .errors import ParameterError

__all__ = ["ModelFitResult", "model_fit", "PersonFitResult", "person_fit", "ComparisonResult", "compare",
           "ReliabilityResult", "reliability"]

# Largest number of response patterns for which G2 is computed over the whole table.
MAX_PATTERNS = 65536

# Largest number of margins of M2 / C2: their covariance matrix is MAX_MARGINS^2 doubles (3.2 GB) and its
# factorisation takes minutes.  199 0/1 items have 19,900 margins; every polytomous item adds K - 2 more.
MAX_MARGINS = 20_000


def _grid_tables(model: Any, bank: ItemBank) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    """Nodes, weights, P (J, Kmax, Q) and dP/dparams (J, Kmax, Q, m) on the model's quadrature grid."""
    nodes, w = normal_grid(int(getattr(model, "n_quadpts", 61)))
    P = np.transpose(np.nan_to_num(bank.category_probabilities(nodes), nan=0.0), (1, 2, 0))
    scores, m = bank.score_table(nodes)
    J, kmax, Q = P.shape
    dP = np.zeros((J, kmax, Q, m))
    for j, off in enumerate(bank.offsets[:-1]):
        K = bank.n_categories[j]
        dP[j, :K] = P[j, :K, :, None] * scores[off:off + K]
    return nodes, w, P, dP


def _free_map(model: Any, bank: ItemBank) -> tuple[np.ndarray, int]:
    pmap = build_map(bank, equal_slopes=bool(getattr(model, "equal_slopes", False)))
    index, _ = pmap.item_index(bank)
    return index, pmap.n_free


# ---------------------------------------------------------------------------- model fit


@dataclass(frozen=True, repr=False)
class ModelFitResult:
    """Overall fit of a model to a response matrix.

    Attributes
    ----------
    name : str
        "M2" (every item 0/1) or "C2" (any polytomous item).
    statistic, df, p_value : float
        The limited-information statistic (never negative), its degrees of
        freedom (margins minus free parameters) and its chi-square p value
        (NaN when df <= 0, with a note).
    rmsea : float
        sqrt(max(statistic - df, 0) / (N df)).
    rmsea_ci : (float, float)
        The 90 % interval of the RMSEA from the noncentral chi-square.
    srmsr : float
        Root mean square of the differences between observed and model-implied
        correlations of the item scores, over the item pairs.
    cfi, tli : float
        Comparative and Tucker-Lewis indices against the independence model
        (every slope 0, the categories' proportions free).
    null_statistic, null_df : float
        The statistic of the independence model and its df.
    g2, g2_df, g2_p : float
        Likelihood-ratio statistic over all response patterns, its df
        (patterns - 1 - parameters) and p value; NaN when the patterns cannot
        be enumerated or answers are missing (see ``notes``).
    n_persons, n_margins, n_parameters : int
    notes : tuple of str
        Anything that makes a number above unreliable.
    """

    name: str
    statistic: float
    df: int
    p_value: float
    rmsea: float
    rmsea_ci: tuple[float, float]
    srmsr: float
    cfi: float
    tli: float
    null_statistic: float
    null_df: int
    g2: float
    g2_df: int
    g2_p: float
    n_persons: int
    n_margins: int
    n_parameters: int
    notes: tuple[str, ...]

    @property
    def table(self) -> Any:
        """One row per statistic: value, df and p (NaN where they do not apply)."""
        nan = float("nan")
        rows = {
            self.name: (self.statistic, self.df, self.p_value),
            "RMSEA": (self.rmsea, nan, nan),
            "RMSEA_90_lower": (self.rmsea_ci[0], nan, nan),
            "RMSEA_90_upper": (self.rmsea_ci[1], nan, nan),
            "SRMSR": (self.srmsr, nan, nan),
            "CFI": (self.cfi, nan, nan),
            "TLI": (self.tli, nan, nan),
            "null " + self.name: (self.null_statistic, self.null_df, nan),
            "G2": (self.g2, self.g2_df, self.g2_p),
        }
        return make_table({"value": [v[0] for v in rows.values()], "df": [float(v[1]) for v in rows.values()],
                           "p": [v[2] for v in rows.values()]}, index=list(rows), index_name="statistic")

    def __repr__(self) -> str:
        lo, hi = self.rmsea_ci
        lines = [
            f"ModelFitResult: {self.n_persons} persons, {self.n_margins} margins, {self.n_parameters} parameters",
            f"  {self.name} = {self.statistic:.3f}, df = {self.df}, p = {_p(self.p_value)}",
            f"  RMSEA = {self.rmsea:.4f} (90% interval {lo:.4f} to {hi:.4f}), SRMSR = {self.srmsr:.4f}",
            f"  CFI = {self.cfi:.4f}, TLI = {self.tli:.4f} (independence model {self.name} = "
            f"{self.null_statistic:.2f}, df = {self.null_df})",
        ]
        if np.isfinite(self.g2):
            lines.append(f"  G2 = {self.g2:.3f}, df = {self.g2_df}, p = {_p(self.g2_p)}")
        lines += [f"  note: {n}" for n in self.notes]
        return "\n".join(lines)

    __str__ = __repr__


def _p(p: float) -> str:
    if not np.isfinite(p):
        return "nan"
    return f"{p:.4g}" if p >= 1e-4 else f"{p:.2e}"


def _null_tables(lay: Any, p_first: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, int]:
    """The independence model on a one-node grid: P = the observed proportions, free P_jk for k >= 1."""
    J = lay.n_cat.size
    kmax = int(lay.n_cat.max())
    P = np.zeros((J, kmax, 1))
    P[lay.first_item, lay.first_cat, 0] = p_first
    for j in range(J):
        P[j, 0, 0] = 1.0 - P[j, 1:, 0].sum()
    m = kmax - 1
    dP = np.zeros((J, kmax, 1, m))
    index = np.full((J, m), -1, dtype=np.int64)
    free = 0
    for j, K in enumerate(lay.n_cat):
        for c in range(int(K) - 1):
            dP[j, c + 1, 0, c] = 1.0
            dP[j, 0, 0, c] = -1.0
            index[j, c] = free
            free += 1
    return P, np.ones(1), dP, index, free


def _statistic(lay: Any, P: np.ndarray, w: np.ndarray, dP: np.ndarray, index: np.ndarray, n_free: int,
               p_obs: np.ndarray, n_obs: np.ndarray, joint: np.ndarray | None,
               n_persons: int) -> tuple[float, bool, np.ndarray, np.ndarray, np.ndarray]:
    pi, sigma, delta, mean, cross = model_margins(lay, P, w, dP, index, n_free)
    # the covariance of the observed margins, made in place from the model's per-person covariance
    if joint is None:
        sigma /= n_persons
    else:
        for r0, r1 in blocks(sigma.shape[0]):
            sigma[r0:r1] *= joint[r0:r1]
            sigma[r0:r1] /= n_obs[r0:r1, None] * n_obs[None, :]
    stat, singular = quadratic_statistic(p_obs - pi, sigma, delta)
    return stat, singular, mean, cross, pi


def _non_negative(value: float, scale: float, what: str, notes: list[str]) -> float:
    """A statistic that is a sum of squares: tiny negative rounding becomes 0, a material negative value is noted."""
    if value >= 0 or not np.isfinite(value):
        return value
    if value < -1e-6 * max(1.0, scale):
        notes.append(f"{what} came out at {value:.3g}, below 0 beyond rounding: the covariance of the margins is "
                     f"ill-conditioned, and {what} is reported as 0")
    return 0.0


def _correlations(mean: np.ndarray, cross: np.ndarray) -> np.ndarray:
    var = np.diag(cross) - mean ** 2
    cov = cross - np.outer(mean, mean)
    with np.errstate(invalid="ignore", divide="ignore"):
        return cov / np.sqrt(np.outer(var, var))


def _observed_correlations(products: dict[str, np.ndarray]) -> np.ndarray:
    """Pearson correlations of the item scores over the persons who answered both items."""
    n = products["n"]
    s = products["x"]  # [j, l]: sum of x_j over persons answering j and l
    ss = products["xx"]
    sxy = products["cross"]
    with np.errstate(invalid="ignore", divide="ignore"):
        mj, ml = s / n, s.T / n
        cov = sxy / n - mj * ml
        vj, vl = ss / n - mj ** 2, ss.T / n - ml ** 2
        out: np.ndarray = cov / np.sqrt(vj * vl)
    return out


def _g2(model: Any, bank: ItemBank, X: np.ndarray, nodes: np.ndarray, w: np.ndarray,
        n_free: int) -> tuple[float, int, float, str | None]:
    n_cat = np.asarray(bank.n_categories, dtype=np.int64)
    total = float(np.prod(n_cat.astype(np.float64)))
    if total > MAX_PATTERNS:
        return math.nan, 0, math.nan, (f"G2 is not computed: the test has {total:.3g} possible response patterns "
                                       f"(at most {MAX_PATTERNS} are enumerated)")
    if np.any(X < 0):
        return math.nan, 0, math.nan, "G2 is not computed: it needs complete response patterns and answers are missing"
    n_pat = int(total)
    radix = np.concatenate([[1], np.cumprod(n_cat[:-1])]).astype(np.int64)
    patterns = (np.arange(n_pat)[:, None] // radix[None, :]) % n_cat[None, :]
    table = bank.log_table(nodes)
    L = np.zeros((n_pat, nodes.size))
    for j, off in enumerate(bank.offsets[:-1]):
        L += table[off + patterns[:, j]]
    L += np.log(w)
    top = L.max(axis=1, keepdims=True)
    log_pi = (top[:, 0] + np.log(np.exp(L - top).sum(axis=1)))
    observed = np.bincount(X.astype(np.int64) @ radix, minlength=n_pat).astype(np.float64)
    N = observed.sum()
    expected = N * np.exp(log_pi)
    seen = observed > 0
    # 2 sum O ln(O / E) >= 0 when the E add up to N: a negative value is rounding
    g2 = max(0.0, float(2.0 * np.sum(observed[seen] * (np.log(observed[seen]) - np.log(expected[seen])))))
    df = n_pat - 1 - n_free
    reasons = []
    small = float(np.mean(expected < 5.0))
    if small > 0.2:
        reasons.append(f"{100 * small:.0f}% of the {n_pat} response patterns have expected counts below 5: G2 is "
                       "far from its chi-square distribution and its p value is unreliable")
    if df <= 0:
        reasons.append(f"G2 has {df} degrees of freedom ({n_free} free parameters for {n_pat} patterns): "
                       "its p value is NaN")
    return g2, df, chi2_sf(g2, df) if df > 0 else math.nan, "; ".join(reasons) or None


def model_fit(model: Any, responses: Any, *, missing: Any = None) -> ModelFitResult:
    """Overall fit of a model: M2 or C2 with RMSEA, SRMSR, CFI and TLI, and G2 for small tests.

    The statistic compares the observed first- and second-order margins of
    the responses with the model's: for every item the proportions of its
    categories 1..K-1, for every pair of items the mean product of their
    scores (category indices 0..K-1).  For 0/1 items these are the
    proportions correct and the joint proportions of two correct answers,
    and the statistic is M2 (Maydeu-Olivares and Joe, 2005, 2006); with any
    polytomous item it is C2 (Cai and Monroe, 2014).  It is the quadratic
    form of the residual margins in the inverse of their covariance matrix
    after the directions of the model's parameters have been projected out,
    chi-square with (margins - free parameters) df under the model.

    Parameters
    ----------
    model : IRTModel
        A fitted model of any item families.
    responses : array-like
        The responses it was fitted to (persons by the model's items).
    missing : number or sequence, optional
        Codes that mean "not answered".

    Returns
    -------
    ModelFitResult
        ``statistic``, ``df``, ``p_value``, ``rmsea``, ``rmsea_ci``,
        ``srmsr``, ``cfi``, ``tli``, G2 and notes; ``.table``.

    Raises
    ------
    ParameterError
        More than ``MAX_MARGINS`` (20,000) margins, for example more than
        199 0/1 items, or a covariance matrix of the margins larger than
        the memory the machine can spare; items or item pairs that nobody
        answered.

    Notes
    -----
    Missing answers: every margin is computed from the persons who answered
    its items (pairwise available), and the covariance of two observed
    margins is the model's per-person covariance times the number of
    persons who answered all items of both, over the product of the two
    margins' numbers of persons.  This is right when answers are missing
    at random in the sense of MCAR; the RMSEA uses the number of persons.

    The RMSEA interval inverts the noncentral chi-square distribution of the
    statistic.  CFI = 1 - max(T - df, 0) / max(T0 - df0, T - df, 0) and
    TLI = (T0/df0 - T/df) / (T0/df0 - 1), with T0 the statistic of the
    independence model (all slopes 0).  SRMSR uses the Pearson correlations
    of the item scores.  G2 = 2 sum O ln(O/E) over the observed patterns is
    computed when the test has at most 65,536 response patterns and no
    answer is missing.

    The covariance matrix of the margins has (items + item pairs)^2
    entries.  It is built, factored and solved in blocks of rows, so
    Ctrl-C raises ``KeyboardInterrupt`` within a block's time, and no
    second copy of it is made.
    """
    bank = model._as_bank()
    name = "M2" if bank.is_dichotomous else "C2"
    s = margin_count(np.asarray(bank.n_categories))
    if s > MAX_MARGINS:
        raise ParameterError(
            f"{name} of these {bank.n_items} items has {s:,} margins, more than the {MAX_MARGINS:,} model_fit "
            f"handles (its covariance matrix alone would take {8.0 * s * s / 2**30:.1f} GiB); check the fit of "
            "a long test item by item (item_fit, local_dependence), or call model_fit on a model of a subset "
            "of the items")
    resp, X = model_codes(model, responses, missing)
    # the margins' covariance matrix, the persons-who-answered-both counts when answers are missing,
    # and the blocks and the rows of the Jacobian beside them
    incomplete = bool(np.any(X < 0))
    check_memory(8.0 * s * s * (2 if incomplete else 1) + 8.0 * s * (4 * BLOCK + 200),
                 f"{name} of {bank.n_items} items ({s:,} margins)",
                 "check the fit item by item (item_fit, local_dependence) or on a subset of the items")
    notes: list[str] = []
    N = int(X.shape[0])
    lay = layout(np.asarray(bank.n_categories))
    nodes, w, P, dP = _grid_tables(model, bank)
    index, n_free = _free_map(model, bank)
    p_obs, n_obs, products = observed_margins(lay, X)
    if np.any(n_obs < 1):
        raise ParameterError("some items or item pairs were answered by nobody: the margins cannot be computed")
    joint = joint_counts(lay, X)
    stat, singular, mean, cross, _ = _statistic(lay, P, w, dP, index, n_free, p_obs, n_obs, joint, N)
    if singular:
        notes.append(f"the covariance matrix of the margins is singular; {name} uses a pseudo-inverse")
    stat = _non_negative(stat, float(N), name, notes)
    df = lay.size - n_free
    if df <= 0:
        notes.append(f"{name} has {df} degrees of freedom ({n_free} free parameters for {lay.size} margins): "
                     "the margins cannot test the model, so p, RMSEA, CFI and TLI are NaN")
    p_value = chi2_sf(stat, df) if df > 0 else math.nan
    rmsea = math.sqrt(max(stat - df, 0.0) / (N * df)) if df > 0 else math.nan
    ci = rmsea_interval(stat, df, N) if df > 0 else (math.nan, math.nan)

    # the independence model
    P0, w0, dP0, index0, n0 = _null_tables(lay, p_obs[:lay.n_first])
    stat0, singular0, _, _, _ = _statistic(lay, P0, w0, dP0, index0, n0, p_obs, n_obs, joint, N)
    if singular0:
        notes.append("a category chosen by nobody makes the independence model's covariance singular; "
                     "CFI and TLI use a pseudo-inverse")
    stat0 = _non_negative(stat0, float(N), "the independence model's " + name, notes)
    df0 = lay.size - n0
    if df > 0 and df0 > 0:
        d, d0 = max(stat - df, 0.0), max(stat0 - df0, 0.0)
        top = max(d, d0)
        cfi = 1.0 - d / top if top > 0 else 1.0
        tli = (stat0 / df0 - stat / df) / (stat0 / df0 - 1.0) if stat0 / df0 != 1.0 else math.nan
    else:
        cfi = tli = math.nan

    r_model = _correlations(mean, cross)
    r_obs = _observed_correlations(products)
    iu = np.triu_indices(lay.n_cat.size, 1)
    diff = (r_obs - r_model)[iu]
    # correlations of items nobody answered together are NaN; none left means no SRMSR
    finite = diff[np.isfinite(diff)]
    srmsr = float(np.sqrt(np.mean(finite ** 2))) if finite.size else math.nan

    g2, g2_df, g2_p, note = _g2(model, bank, X, nodes, w, n_free)
    if note:
        notes.append(note)
    loglik = getattr(model, "loglik", None)
    if loglik is None:
        notes.append("the model was not fitted (given parameters): the df assume estimated parameters")
    return ModelFitResult(name=name, statistic=float(stat), df=int(df), p_value=float(p_value), rmsea=float(rmsea),
                          rmsea_ci=(float(ci[0]), float(ci[1])), srmsr=srmsr, cfi=float(cfi), tli=float(tli),
                          null_statistic=float(stat0), null_df=int(df0), g2=float(g2), g2_df=int(g2_df),
                          g2_p=float(g2_p), n_persons=N, n_margins=lay.size, n_parameters=int(n_free),
                          notes=tuple(notes))


# ---------------------------------------------------------------------------- person fit

# Persons x items x categories cells of the probability arrays held at once by person_fit.
PERSON_CELLS = 1 << 18

# Abilities whose estimating equation Snijders' correction knows: sum_j (score of item j) + r0(theta) = 0.
_CORRECTED = ("ml", "wle", "map")


def _abilities(model: Any, resp: Any, theta: str | ArrayLike, missing: Any) -> tuple[np.ndarray, str]:
    if isinstance(theta, str):
        method = theta.lower()
        return np.asarray(model.score(resp.matrix, method=method).theta, dtype=np.float64), method
    try:
        values = np.array(theta, dtype=np.float64).reshape(-1)
    except (TypeError, ValueError):
        raise ParameterError(f"theta must be a method name ('ml', 'wle', 'map', 'eap') or one ability per person, "
                             f"not {type(theta).__name__}") from None
    if values.shape != (resp.n_persons,):
        raise ParameterError(f"theta holds {values.size} abilities for {resp.n_persons} persons; give one per row")
    return values, "given"


def _person_terms(bank: ItemBank, X: np.ndarray, theta: np.ndarray) -> dict[str, np.ndarray]:
    """Per person, over the answered items at their ability: the sums behind lz and lz*.

    l0 = sum log P_jx, mean = sum_k P log P, var = Var l0, aw = sum_k P' log P,
    info = sum_k P'^2 / P, score = sum P'_jx / P_jx, dinfo = dI/dtheta.
    """
    out = {k: np.zeros(theta.size) for k in ("l0", "mean", "var", "aw", "info", "score", "dinfo")}
    t_idx = np.arange(theta.size)[:, None]
    for g, P, dP, d2P in bank.iter_curves(theta):
        codes = X[:, g.items]
        answered = codes >= 0
        k = np.where(answered, codes, 0)
        n_idx = np.arange(g.items.size)[None, :]
        Pt = np.transpose(P, (2, 0, 1))  # persons x items x K
        dPt = np.transpose(dP, (2, 0, 1))
        d2Pt = np.transpose(d2P, (2, 0, 1))
        ok = Pt > 0
        safe = np.where(ok, Pt, 1.0)
        w = np.where(ok, np.log(safe), 0.0)
        r = np.where(ok, dPt / safe, 0.0)
        m1 = (Pt * w).sum(axis=2)
        terms = {
            "l0": w[t_idx, n_idx, k],
            "mean": m1,
            "var": (Pt * w * w).sum(axis=2) - m1 * m1,
            "aw": (dPt * w).sum(axis=2),
            "info": (dPt * r).sum(axis=2),
            "score": r[t_idx, n_idx, k],
            "dinfo": np.where(ok, 2.0 * dPt * d2Pt / safe - dPt ** 3 / (safe * safe), 0.0).sum(axis=2),
        }
        for name, v in terms.items():
            out[name] += np.where(answered, v, 0.0).sum(axis=1)
    return out


def _person_sums(bank: ItemBank, X: np.ndarray, theta: np.ndarray) -> dict[str, np.ndarray]:
    """:func:`_person_terms` over groups of persons, so that the persons x items x categories arrays stay
    within a few megabytes each whatever the number of persons."""
    per_person = max(1, bank.n_items * max(bank.n_categories))
    step = max(1, PERSON_CELLS // per_person)
    parts = [_person_terms(bank, X[i:i + step], theta[i:i + step]) for i in range(0, theta.size, step)]
    if not parts:
        return _person_terms(bank, X, theta)
    return {k: np.concatenate([p[k] for p in parts]) for k in parts[0]}


def _lower_p(z: np.ndarray) -> np.ndarray:
    """P(Z <= z) of the standard normal, NaN where z is NaN."""
    return np.array([0.5 * math.erfc(-v / math.sqrt(2.0)) if np.isfinite(v) else math.nan for v in z.tolist()],
                    dtype=np.float64)


@dataclass(frozen=True, repr=False)
class PersonFitResult:
    """The standardised log-likelihood of every person: lz (Zh with polytomous items) and Snijders' corrected lz*.

    Attributes
    ----------
    name : str
        "lz" when every item is 0/1, "Zh" (Drasgow et al.'s polytomous
        form) when any item has more than two categories; the corrected
        statistic is "lz*" or "Zh*".
    lz : numpy.ndarray
        (l0 - E l0) / sqrt(Var l0) at each person's ability (lz or Zh, as
        ``name`` says); negative values mean a less likely response pattern
        than the model expects (misfit), positive ones a too regular
        pattern.  NaN for persons who answered nothing or whose ability is
        not finite.
    lz_star : numpy.ndarray
        Snijders' (2001) lz*, which allows for the ability being estimated
        from the same answers (Sinharay's, 2016, form for polytomous items):
        asymptotically N(0, 1) under the model.  Equal to ``lz`` for given
        abilities (taken as known); NaN with EAP abilities, which solve no
        estimating equation, and where the estimate sits on the edge of its
        search range.
    p_value : numpy.ndarray
        Lower-tail normal p value of ``lz_star``: small values flag misfit.
    theta : numpy.ndarray
        The abilities used.
    n_answered : numpy.ndarray
        Items answered by each person.
    theta_method : str
        "ml", "wle", "map", "eap" or "given".
    person_ids : numpy.ndarray or None
    notes : tuple of str
    """

    name: str
    lz: np.ndarray
    lz_star: np.ndarray
    p_value: np.ndarray
    theta: np.ndarray
    n_answered: np.ndarray
    theta_method: str
    person_ids: np.ndarray | None = None
    notes: tuple[str, ...] = ()

    def __post_init__(self) -> None:
        n = self.lz.shape
        if any(np.shape(v) != n for v in (self.lz_star, self.p_value, self.theta, self.n_answered)):
            raise ParameterError("a person-fit result needs one lz, lz*, p value, ability and count per person")
        if self.name not in ("lz", "Zh"):
            raise ParameterError(f"a person-fit statistic is named 'lz' or 'Zh', not {self.name!r}")

    @property
    def table(self) -> Any:
        """Columns theta, n_answered, lz (or Zh), lz* (or Zh*) and p; one row per person."""
        index = None if self.person_ids is None else [str(p) for p in self.person_ids]
        return make_table({"theta": self.theta, "n_answered": self.n_answered, self.name: self.lz,
                           self.name + "*": self.lz_star, "p": self.p_value}, index=index, index_name="person")

    def __repr__(self) -> str:
        v = self.lz[np.isfinite(self.lz)]
        star = self.lz_star[np.isfinite(self.lz_star)]
        head = (f"PersonFitResult ({self.name} and {self.name}*, abilities: {self.theta_method}): "
                f"{self.lz.size} persons, {v.size} with a value")
        lines = [head]
        if v.size:
            q = np.quantile(v, [0.05, 0.5, 0.95])
            lines.append(f"  {self.name}: mean {v.mean():.3f}, sd {v.std():.3f}; quantiles 5% {q[0]:.2f}, "
                         f"50% {q[1]:.2f}, 95% {q[2]:.2f}")
        if star.size:
            flagged = int(np.sum(self.p_value < 0.05))
            lines.append(f"  {self.name}*: mean {star.mean():.3f}, sd {star.std():.3f}; {flagged} of {star.size} "
                         f"persons ({flagged / star.size:.1%}) below the 5% cut ({self.name}* < -1.645, p < 0.05)")
        lines += [f"  note: {n}" for n in self.notes]
        if v.size:
            key = np.where(np.isfinite(self.lz_star), self.lz_star, np.where(np.isfinite(self.lz), self.lz, np.inf))
            order = np.argsort(key, kind="stable")[:10]
            ids = [str(self.person_ids[i]) if self.person_ids is not None else str(int(i)) for i in order]
            lines.append(f"  least typical persons (lowest {self.name}*)" if star.size
                         else f"  least typical persons (lowest {self.name})")
            lines.append(format_columns({"person": ids, "theta": self.theta[order], self.name: self.lz[order],
                                         self.name + "*": self.lz_star[order], "p": self.p_value[order]}, digits=3))
        return "\n".join(lines)

    __str__ = __repr__


def person_fit(model: Any, responses: Any, *, theta: str | ArrayLike = "wle", missing: Any = None) -> PersonFitResult:
    """Person fit: the standardised log-likelihood lz (Drasgow, Levine and Williams, 1985) and Snijders' lz*.

    For a person with ability theta and answered items j (categories k),
    l0 = sum_j log P_j,x_j(theta), E l0 = sum_j sum_k P_jk log P_jk and
    Var l0 = sum_j [sum_k P_jk (log P_jk)^2 - (sum_k P_jk log P_jk)^2];
    lz = (l0 - E l0) / sqrt(Var l0).  For 0/1 items this is Drasgow et al.'s
    lz, for polytomous items their Zh.  Negative values mark misfit.

    With an estimated ability lz is not N(0, 1): its mean is above 0 and its
    variance below 1, the more so on short tests.  Snijders (2001) corrects
    it for abilities that solve sum_j s_j(theta) + r0(theta) = 0, with s_j
    the derivative of log P_j,x_j: ML (r0 = 0), WLE (r0 = I'(theta) / (2
    I(theta)), the weight of Warm's likelihood) and MAP (r0 = -theta under
    the N(0, 1) prior).  With w_jk = log P_jk, c = sum_jk P'_jk w_jk / I,

        lz* = (l0 - E l0 + c r0) / sqrt(Var l0 - c sum_jk P'_jk w_jk),

    all at the estimate, which is asymptotically N(0, 1) under the model;
    for polytomous items this is Sinharay's (2016) extension.  Its lower
    tail gives the p value.

    Parameters
    ----------
    model : IRTModel
        A model of any item families.
    responses : array-like
        Persons by the model's items.
    theta : {"wle", "ml", "map", "eap"} or array-like, default "wle"
        The abilities: estimated from the responses by this method, or one
        per person (taken as known: lz* = lz).  With "ml", all-lowest and
        all-highest patterns get NaN; with "eap" lz* is NaN (the posterior
        mean solves no estimating equation).
    missing : number or sequence, optional
        Codes that mean "not answered"; missing answers are left out of the sums.

    Returns
    -------
    PersonFitResult
        ``lz``, ``lz_star`` and ``p_value`` per person, ``name`` ("lz" or
        "Zh") and ``.table``.

    Notes
    -----
    lz* is asymptotic in the number of items: on data simulated from the
    model the cut lz* < -1.645 flags close to 5 % of the persons on tests
    of 20 items or more.  Persons whose estimate lies on the edge of its
    search range (a WLE or MAP of +-6) do not satisfy the estimating
    equation, and get NaN.
    """
    resp, X = model_codes(model, responses, missing)
    bank = model._as_bank()
    th, method = _abilities(model, resp, theta, missing)
    name = "lz" if bank.is_dichotomous else "Zh"
    notes: list[str] = []
    ok = np.isfinite(th)
    # The bank's items are on the N(0, 1) scale of the ability; a Rasch model reports abilities in logits,
    # theta_R = sd * theta.  The statistics are the same on either scale (the estimating equation is),
    # so they are computed on the bank's.
    sd = float(getattr(model, "ability_sd", 1.0) or 1.0)
    t_std = np.where(ok, th, 0.0) / sd
    t = _person_sums(bank, X, t_std)
    answered = X >= 0
    var = t["var"]
    with np.errstate(divide="ignore", invalid="ignore"):
        lz = np.where(ok & (var > 1e-12), (t["l0"] - t["mean"]) / np.sqrt(np.where(var > 1e-12, var, 1.0)), np.nan)
    if method == "given":
        lz_star = lz.copy()
    elif method in _CORRECTED:
        info = t["info"]
        good = ok & (info > 1e-12) & (var > 1e-12)
        safe_info = np.where(good, info, 1.0)
        if method == "ml":
            r0 = np.zeros_like(th)
        elif method == "wle":
            r0 = t["dinfo"] / (2.0 * safe_info)
        else:
            r0 = -t_std  # the N(0, 1) prior of the standardised ability
        # the estimate solves score + r0 = 0 only inside its search range
        residual = np.abs(t["score"] + r0)
        edge = good & (residual > 1e-4 * np.sqrt(safe_info))
        c = t["aw"] / safe_info
        var_star = var - c * t["aw"]
        good &= ~edge & (var_star > 1e-12)
        lz_star = np.where(good, (t["l0"] - t["mean"] + c * r0) / np.sqrt(np.where(good, var_star, 1.0)), np.nan)
        if edge.any():
            notes.append(f"{int(edge.sum())} persons have an ability estimate on the edge of its search range "
                         f"(it does not solve its estimating equation): their {name}* is NaN")
    else:
        lz_star = np.full_like(lz, np.nan)
        notes.append(f"{name}* needs abilities that solve an estimating equation (theta='wle', 'ml' or 'map'); "
                     f"with {method} abilities only {name} is given, which is not N(0, 1) and has no p value")
    return PersonFitResult(name=name, lz=lz, lz_star=lz_star, p_value=_lower_p(lz_star), theta=th,
                           n_answered=answered.sum(axis=1).astype(np.int64), theta_method=method,
                           person_ids=resp.person_ids, notes=tuple(notes))



# ---------------------------------------------------------------------------- comparison

# Families nested in another, by number of categories (2: the dichotomous forms).
_CHAINS = (("1pl", "2pl", "3pl"), ("rsm", "pcm", "gpcm", "nominal"))
_AS_DICHOTOMOUS = {"graded": "2pl", "gpcm": "2pl", "nominal": "2pl", "pcm": "1pl", "rsm": "1pl"}


def _family_nested(small: str, big: str, n_cat: int) -> bool:
    if n_cat == 2:
        small, big = _AS_DICHOTOMOUS.get(small, small), _AS_DICHOTOMOUS.get(big, big)
    if small == big:
        return True
    for chain in _CHAINS:
        if small in chain and big in chain:
            return chain.index(small) < chain.index(big)
    return False


def _nested(small: Any, big: Any) -> bool:
    """Whether every item of ``small`` is a special case of the same item in ``big``, with fewer parameters."""
    if small.n_parameters >= big.n_parameters:
        return False
    if getattr(big, "equal_slopes", False) and not getattr(small, "equal_slopes", False):
        return False
    sb, bb = small._as_bank(), big._as_bank()
    if sb.n_categories != bb.n_categories:
        return False
    return all(_family_nested(f, g, k) for f, g, k in zip(sb.families, bb.families, sb.n_categories))


def _short_names(names: Sequence[str]) -> str:
    names = [str(s) for s in names]
    return ", ".join(names[:4]) + (f", ... ({len(names)} items)" if len(names) > 4 else "")


def _data_differences(first: Any, other: Any) -> list[str]:
    """What shows that two fitted models saw different responses (empty: nothing does)."""
    reasons: list[str] = []
    a, b = tuple(str(s) for s in first.item_names), tuple(str(s) for s in other.item_names)
    if len(a) != len(b):
        reasons.append(f"{len(b)} items against {len(a)}")
    elif a != b:
        reasons.append(f"other items ({_short_names(b)} against {_short_names(a)})")
    else:
        ka, kb = first._as_bank().n_categories, other._as_bank().n_categories
        diff = [j for j in range(len(a)) if ka[j] != kb[j]]
        if diff:
            shown = ", ".join(f"{a[j]} has {kb[j]} against {ka[j]}" for j in diff[:3])
            more = f" and {len(diff) - 3} more items" if len(diff) > 3 else ""
            reasons.append(f"other numbers of categories ({shown}{more})")
    if other.n_persons != first.n_persons:
        reasons.append(f"{other.n_persons} persons against {first.n_persons}")
    fa, fb = getattr(first, "data_fingerprint", None), getattr(other, "data_fingerprint", None)
    if fa is not None and fb is not None and fa != fb:
        reasons.append("other response data (the digests of the data they were fitted to differ)")
    return reasons


@dataclass(frozen=True, repr=False)
class ComparisonResult:
    """Information criteria of several models fitted to the same data, and LR tests of nested pairs.

    Attributes
    ----------
    names : tuple of str
    loglik, n_parameters, aic, bic, sabic : numpy.ndarray
        One per model; SABIC is the sample-size adjusted BIC,
        -2 loglik + p ln((N + 2) / 24).
    tests : dict of str to numpy.ndarray
        Every nested pair: restricted, general, lr = 2 (l_general - l_restricted),
        df, p.
    n_persons : int
    notes : tuple of str
    """

    names: tuple[str, ...]
    loglik: np.ndarray
    n_parameters: np.ndarray
    aic: np.ndarray
    bic: np.ndarray
    sabic: np.ndarray
    tests: dict[str, np.ndarray]
    n_persons: int
    notes: tuple[str, ...]

    @property
    def table(self) -> Any:
        """One row per model: loglik, n_parameters, aic, bic, sabic, and the LR test against the row above
        when the model above is nested in it (lr, df, p)."""
        n = len(self.names)
        lr, df, p = np.full(n, np.nan), np.full(n, np.nan), np.full(n, np.nan)
        for r, g, s, d, pv in zip(self.tests["restricted"], self.tests["general"], self.tests["lr"],
                                  self.tests["df"], self.tests["p"]):
            i, k = self.names.index(str(r)), self.names.index(str(g))
            if k == i + 1:
                lr[k], df[k], p[k] = s, d, pv
        return make_table({"loglik": self.loglik, "n_parameters": self.n_parameters, "aic": self.aic,
                           "bic": self.bic, "sabic": self.sabic, "lr": lr, "df": df, "p": p},
                          index=list(self.names), index_name="model")

    @property
    def test_table(self) -> Any:
        """Every nested pair: restricted, general, lr, df, p."""
        return make_table(self.tests)

    def __repr__(self) -> str:
        head = f"ComparisonResult: {len(self.names)} models, {self.n_persons} persons"
        body = format_columns({"model": list(self.names), "loglik": self.loglik,
                               "n_parameters": [int(v) for v in self.n_parameters], "aic": self.aic,
                               "bic": self.bic, "sabic": self.sabic}, digits=3)
        lines = [head, body]
        if len(self.tests["lr"]):
            lines.append("  likelihood-ratio tests of nested models")
            lines.append(format_columns({"restricted": list(self.tests["restricted"]),
                                         "general": list(self.tests["general"]), "lr": self.tests["lr"],
                                         "df": [int(v) for v in self.tests["df"]], "p": self.tests["p"]}, digits=4))
        lines += [f"  note: {n}" for n in self.notes]
        return "\n".join(lines)

    __str__ = __repr__


def compare(*models: Any, names: Sequence[str] | None = None) -> ComparisonResult:
    """Compare fitted models: log-likelihood, parameters, AIC, BIC, SABIC and LR tests of nested pairs.

    Parameters
    ----------
    *models : IRTModel
        Two or more models fitted to the same responses.
    names : sequence of str, optional
        Row labels (default the model kinds, numbered when repeated).

    Returns
    -------
    ComparisonResult
        ``.table`` with a row per model, ``.test_table`` with every nested pair.

    Raises
    ------
    ParameterError
        Fewer than two models, a model without a fit, or models fitted to
        different data.

    Notes
    -----
    Models count as fitted to the same data when they have the same item
    names, the same number of categories for every item (two for the
    1PL, 2PL and 3PL), the same number of persons and, where both models
    record it, the same digest of the response data (``data_fingerprint``;
    models built from parameters or loaded from older bank files have
    none, and then only the other checks apply).  A pair is nested when every item's family in the
    smaller model is a special case of the same item's family in the larger
    (1PL in 2PL in 3PL; RSM in PCM in GPCM in nominal; with two categories
    graded, GPCM and nominal items are 2PL items), and the larger has more
    parameters.  The 2PL lies on the boundary of the 3PL (c = 0) and the 3PL
    fit maximises a posterior, so that test is only indicative.
    """
    if len(models) == 1 and isinstance(models[0], (list, tuple)):
        models = tuple(models[0])
    if len(models) < 2:
        raise ParameterError("compare needs at least two models")
    for i, m in enumerate(models):
        if getattr(m, "loglik", None) is None or getattr(m, "n_parameters", None) is None:
            raise ParameterError(f"model {i + 1} has no log-likelihood: compare takes fitted models")
    first = models[0]
    for i, m in enumerate(models[1:], start=2):
        reasons = _data_differences(first, m)
        if reasons:
            raise ParameterError(f"model {i} ({getattr(m, 'kind', 'model')}) and model 1 "
                                 f"({getattr(first, 'kind', 'model')}) were fitted to different data: "
                                 f"{'; '.join(reasons)}.  Models fitted to different data cannot be compared; "
                                 "fit every model to the same responses")
    if names is None:
        base = [str(getattr(m, "kind", "model")) + (" equal slopes" if getattr(m, "equal_slopes", False) else "")
                for m in models]
        labels = [b if base.count(b) == 1 else f"{b} ({i + 1})" for i, b in enumerate(base)]
    else:
        labels = [str(s) for s in names]
        if len(labels) != len(models) or len(set(labels)) != len(labels):
            raise ParameterError("names must give one distinct label per model")
    N = float(first.n_persons)
    ll = np.array([float(m.loglik) for m in models])
    k = np.array([float(m.n_parameters) for m in models])
    aic = -2.0 * ll + 2.0 * k
    bic = -2.0 * ll + k * math.log(N)
    sabic = -2.0 * ll + k * math.log((N + 2.0) / 24.0)
    rows: dict[str, list[Any]] = {"restricted": [], "general": [], "lr": [], "df": [], "p": []}
    notes: list[str] = []
    for i, a in enumerate(models):
        for j, b in enumerate(models):
            if i != j and _nested(a, b):
                lr = 2.0 * (ll[j] - ll[i])
                if -1e-6 * max(1.0, abs(ll[j])) <= lr < 0.0:
                    lr = 0.0  # the same maximum reached twice, up to rounding
                df = int(k[j] - k[i])
                rows["restricted"].append(labels[i])
                rows["general"].append(labels[j])
                rows["lr"].append(lr)
                rows["df"].append(df)
                rows["p"].append(chi2_sf(max(lr, 0.0), df))
                if lr < -1e-6 * max(1.0, abs(ll[j])):
                    notes.append(f"{labels[j]} has a lower log-likelihood than {labels[i]}, which is nested in it: "
                                 "one of the fits has not reached its maximum")
                if "3pl" in b._as_bank().families and "3pl" not in a._as_bank().families:
                    notes.append(f"{labels[i]} lies on the boundary of {labels[j]} (c = 0) and the 3PL maximises a "
                                 "posterior: that LR test is only indicative")
    tests = {"restricted": np.array(rows["restricted"], dtype=object), "general": np.array(rows["general"], dtype=object),
             "lr": np.array(rows["lr"], dtype=np.float64), "df": np.array(rows["df"], dtype=np.int64),
             "p": np.array(rows["p"], dtype=np.float64)}
    return ComparisonResult(names=tuple(labels), loglik=ll, n_parameters=k.astype(np.int64), aic=aic, bic=bic,
                            sabic=sabic, tests=tests, n_persons=int(N), notes=tuple(dict.fromkeys(notes)))


# ---------------------------------------------------------------------------- reliability


@dataclass(frozen=True, repr=False)
class ReliabilityResult:
    """Reliability of the ability estimates, with the curves to draw.

    Attributes
    ----------
    marginal : float
        1 / (1 + E[1 / I(theta)]) over the model's N(0, 1) ability
        distribution (Green et al., 1984): the reliability of an estimate
        whose error variance is 1 / I(theta).  For the Rasch form, whose
        abilities are N(0, sd^2) in logits, sd^2 / (sd^2 + E[1 / I]), the
        same number as on the N(0, 1) scale.
    empirical : float
        var(EAP) / (var(EAP) + mean posterior variance) over the persons;
        NaN without responses.
    theta : numpy.ndarray
        Grid of abilities for the curves.
    information : numpy.ndarray
        Test information I(theta) on the grid.
    se : numpy.ndarray
        Conditional standard error 1 / sqrt(I(theta)).
    conditional : numpy.ndarray
        I / (I + 1 / sd^2), the reliability at each ability for the model's
        ability variance (sd = 1 but for the Rasch form).
    n_persons : int
    """

    marginal: float
    empirical: float
    theta: np.ndarray
    information: np.ndarray
    se: np.ndarray
    conditional: np.ndarray
    n_persons: int

    def __post_init__(self) -> None:
        n = np.shape(self.theta)
        if len(n) != 1 or n[0] == 0:
            raise ParameterError("a reliability result needs one or more abilities for its curves")
        if any(np.shape(v) != n for v in (self.information, self.se, self.conditional)):
            raise ParameterError("a reliability result needs one information, SE and conditional value per ability")

    @property
    def table(self) -> Any:
        """The curves: columns theta, information, se, conditional."""
        return make_table({"theta": self.theta, "information": self.information, "se": self.se,
                           "conditional": self.conditional}, index_name="point")

    def __repr__(self) -> str:
        emp = "n/a (no responses)" if not np.isfinite(self.empirical) else f"{self.empirical:.4f}"
        k = int(np.argmax(self.information))
        return (f"ReliabilityResult: marginal {self.marginal:.4f}, empirical (EAP, {self.n_persons} persons) {emp}\n"
                f"  information peaks at theta = {self.theta[k]:.2f} (I = {self.information[k]:.3f}, "
                f"SE = {self.se[k]:.3f})")

    __str__ = __repr__


def reliability(model: Any, responses: Any = None, *, missing: Any = None,
                theta: ArrayLike | None = None) -> ReliabilityResult:
    """Marginal and empirical reliability, and the test information and standard-error curves.

    Parameters
    ----------
    model : IRTModel
        A model of any item families.
    responses : array-like, optional
        Persons by the model's items, for the empirical reliability of their
        EAP scores (missing answers allowed: each person's posterior uses
        the answered items).
    missing : number or sequence, optional
        Codes that mean "not answered".
    theta : array-like, optional
        Abilities for the curves (default 161 points on [-4, 4] ability
        SDs, that is [-4, 4] but for the Rasch form): one or more finite
        numbers.

    Returns
    -------
    ReliabilityResult
        ``marginal``, ``empirical`` and the curves ``theta``,
        ``information``, ``se``, ``conditional``.

    Raises
    ------
    ParameterError
        ``theta`` empty, not one-dimensional or not finite.

    Notes
    -----
    The marginal reliability integrates the error variance 1 / I(theta) of
    the whole test over the model's ability distribution on its quadrature
    grid; the empirical one uses the persons' EAP estimates and posterior
    standard deviations.
    """
    # abilities on the model's scale: N(0, 1), or N(0, sd^2) in logits for the Rasch form
    sd = float(getattr(model, "ability_sd", 1.0) or 1.0)
    nodes, w = normal_grid(int(getattr(model, "n_quadpts", 61)))
    info_nodes = model.test_information(sd * nodes)
    with np.errstate(divide="ignore"):
        err = float(np.sum(w / np.maximum(info_nodes, 1e-300)))
    marginal = sd * sd / (sd * sd + err)
    grid = np.linspace(-4.0 * sd, 4.0 * sd, 161) if theta is None else model._theta(theta)
    if grid.size == 0:
        raise ParameterError("theta is empty: give at least one ability for the information curves "
                             "(or leave theta out for 161 points on [-4, 4])")
    info = model.test_information(grid)
    with np.errstate(divide="ignore"):
        se = np.where(info > 0, 1.0 / np.sqrt(np.maximum(info, 1e-300)), np.inf)
    empirical = math.nan
    n = 0
    if responses is not None:
        resp, _ = model_codes(model, responses, missing)
        scores = model.score(resp.matrix, method="eap")
        t, s = scores.theta, scores.se
        ok = np.isfinite(t) & np.isfinite(s)
        n = int(ok.sum())
        if n > 1:
            v = float(np.var(t[ok]))
            empirical = v / (v + float(np.mean(s[ok] ** 2)))
    return ReliabilityResult(marginal=marginal, empirical=empirical, theta=grid, information=info, se=se,
                             conditional=info / (info + 1.0 / (sd * sd)), n_persons=n)
