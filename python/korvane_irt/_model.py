"""The fitted (or given) item response model and person scores."""

from __future__ import annotations

import dataclasses
from dataclasses import dataclass
from typing import Any, Sequence

import numpy as np
from numpy.typing import ArrayLike

import korvane

from ._bank import ItemBank
from ._checks import (MAX_ABILITY, MAX_INTERCEPT, MAX_LOCATION, MAX_SLOPE, check_count, check_memory, check_positive, check_quadpts,
                      check_range, check_seed)
from ._estimate_checks import _is_location
from ._intake import Responses, as_parameter, as_responses
from ._dasktypes import is_dask_collection as _is_dask_array
from ._quadrature import DEFAULT_LIMIT, DEFAULT_NODES, kernel_weights, normal_grid
from ._tables import make_table
from .errors import ParameterError, ResponseError, kernel_call

__all__ = ["IRTModel", "Scores"]

_METHODS = ("eap", "map", "ml", "wle", "eapsum")


@dataclass(frozen=True, repr=False)
class Scores:
    """Ability estimates of a set of persons.

    Attributes
    ----------
    theta : numpy.ndarray
        float64 (n_persons,), the estimates on the model's ability scale
        (N(0, 1); logits for a Rasch model).
    se : numpy.ndarray
        float64 (n_persons,), their standard errors (posterior standard
        deviations for EAP and EAPsum).
    method : str
        "eap", "map", "ml", "wle" or "eapsum".
    person_ids : numpy.ndarray or None
        Row labels carried over from the input.
    """

    theta: np.ndarray
    se: np.ndarray
    method: str
    person_ids: np.ndarray | None = None

    @property
    def table(self) -> Any:
        """Table with columns ``theta`` and ``se`` (DataFrame when pandas is installed)."""
        index = None if self.person_ids is None else [str(p) for p in self.person_ids]
        return make_table({"theta": self.theta, "se": self.se}, index=index, index_name="person")

    def __len__(self) -> int:
        return int(self.theta.shape[0])

    def __repr__(self) -> str:
        """A summary of the estimates (``.table`` holds one row per person)."""
        n = int(self.theta.shape[0])
        finite = np.isfinite(self.theta)
        nan = int(np.isnan(self.theta).sum())
        inf_se = int(np.isinf(self.se).sum())
        nan_se = int(np.isnan(self.se).sum())
        head = f"Scores ({self.method.upper()}): {n} persons"
        lines = [head]
        if finite.any():
            t = self.theta[finite]
            s = self.se[finite & np.isfinite(self.se)]
            sd = f"{float(np.std(t, ddof=1)):.4f}" if t.size > 1 else "n/a"
            lines.append(f"  theta mean {float(np.mean(t)):.4f}, SD {sd}, range {float(np.min(t)):.3f} to "
                         f"{float(np.max(t)):.3f}")
            if s.size:
                lines.append(f"  mean SE {float(np.mean(s)):.4f} (root mean square {float(np.sqrt(np.mean(s * s))):.4f})")
        lines.append(f"  theta NaN for {nan} (no finite estimate), infinite SE for {inf_se}, NaN SE for {nan_se}")
        lines.append("  one row per person in .table")
        return "\n".join(lines)

    __str__ = __repr__


def _log_sigmoid(z: np.ndarray) -> np.ndarray:
    return -np.logaddexp(0.0, -z)


@dataclass(frozen=True)
class IRTModel:
    """A unidimensional IRT model of any mix of item families, ability N(0, 1).

    Dichotomous models fitted as one family ("1pl", "2pl", "3pl") have
    z = a (theta - b) and are held in ``discrimination``, ``difficulty`` and
    ``guessing``; every other model (polytomous families and mixed formats)
    keeps its items in ``bank`` (:class:`ItemBank`), and ``discrimination``
    holds each item's slope (NaN where a family has none), ``difficulty``
    the mean of its thresholds b_k (NaN where it has none).

    Built by :func:`korvane_irt.fit` (with standard errors and fit
    information) or from known parameters with :meth:`from_parameters`.

    Attributes
    ----------
    kind : str
        "1pl", "2pl" or "3pl" for a dichotomous model fitted under that name;
        otherwise the one family of every item ("graded", ...) or "mixed".
    discrimination, difficulty, guessing : numpy.ndarray
        Item slopes a, locations b and lower asymptotes c (zeros unless 3PL).
    item_names : tuple of str
        Item names.
    se_discrimination, se_difficulty, se_guessing : numpy.ndarray or None
        Standard errors from the observed information of the marginal likelihood.
    loglik, aic, bic : float or None
        Marginal log-likelihood at the estimates and the information criteria.
    n_iter : int or None
        Number of E-steps.
    converged : bool or None
        Whether the EM met its stopping rules and every estimate is finite
        and identified (no item is flagged, see ``warnings``).
    n_persons : int or None
        Number of persons in the fit.
    covariance : numpy.ndarray or None
        Inverse observed information of the reported parameters, in the order
        of ``parameter_names`` (all a, then all b, then all c; for the 1PL the
        common a followed by the b).
    parameter_names : tuple of str or None
        Labels of the rows of ``covariance``.
    n_parameters : int or None
        Number of free parameters (used in AIC and BIC).
    n_quadpts : int
        Quadrature nodes used by default for scoring.
    guessing_prior : (float, float) or None
        Beta prior of the 3PL asymptotes in the fit.
    bank : ItemBank or None
        The items of a polytomous or mixed model: families, categories and
        their original codes, slope-intercept parameters.
    se_params, se_irt : tuple of numpy.ndarray or None
        Per item, the standard errors of its slope-intercept parameters and of
        its IRT-form parameters (see :meth:`parameters`).
    equal_slopes : bool
        Whether one common slope was estimated for every item with a slope.
    se_note : str or None
        Why standard errors could not be estimated, when they are NaN.
    warnings : tuple of str
        One sentence per rule that flagged items after the fit (slopes
        beyond 10, locations beyond 20 or intercepts beyond 30, an
        information matrix that is not positive definite, SEs above 10 or not
        finite), naming the items; empty when every estimate is usable.
    flags : tuple of str or None
        After a fit, per item the rules that fired ("slope", "threshold",
        "information", "se", joined by commas; "" when none): the ``flag``
        column of ``.items``.
    priors : str or None
        The slope and intercept priors of a penalised fit (``priors=``).
    data_fingerprint : str or None
        After a fit, a SHA-256 hex digest of the analysed responses: their
        shape, the item names and every response code (as given; missing
        answers as -1).  Two fits share it exactly when they saw the same
        data; None for a model built from known parameters and for a fit on
        a Dask cluster (the digest reads the rows in order, which would bring
        every row to the client): :func:`korvane_irt.compare` then checks
        the items, their categories and the number of persons only.
    ability_sd, se_ability_sd : float, float or None
        The SD of the ability distribution N(0, ability_sd^2) and its SE: 1
        and None except for the Rasch form (``kind`` "rasch", from
        ``fit(..., "rasch")`` or ``scale="rasch"``), where every slope is 1,
        locations and thresholds are in logits and the SD is estimated.
        Abilities given to and returned by a Rasch model (``score``,
        ``probability``, ``information``, ``simulate``,
        ``plausible_values``) are on that logit scale.
    """

    kind: str
    discrimination: np.ndarray
    difficulty: np.ndarray
    guessing: np.ndarray
    item_names: tuple[str, ...]
    se_discrimination: np.ndarray | None = None
    se_difficulty: np.ndarray | None = None
    se_guessing: np.ndarray | None = None
    loglik: float | None = None
    aic: float | None = None
    bic: float | None = None
    n_iter: int | None = None
    converged: bool | None = None
    n_persons: int | None = None
    covariance: np.ndarray | None = None
    parameter_names: tuple[str, ...] | None = None
    n_parameters: int | None = None
    n_quadpts: int = DEFAULT_NODES
    guessing_prior: tuple[float, float] | None = None
    bank: ItemBank | None = None
    se_params: tuple[np.ndarray, ...] | None = None
    se_irt: tuple[np.ndarray, ...] | None = None
    equal_slopes: bool = False
    se_note: str | None = None
    warnings: tuple[str, ...] = ()
    flags: tuple[str, ...] | None = None
    priors: str | None = None
    data_fingerprint: str | None = None
    ability_sd: float = 1.0
    se_ability_sd: float | None = None

    # ------------------------------------------------------------------ build

    @classmethod
    def from_parameters(
        cls,
        discrimination: ArrayLike | None = None,
        difficulty: ArrayLike | None = None,
        guessing: ArrayLike | None = None,
        item_names: Sequence[str] | None = None,
        *,
        model: Any = None,
        parameters: Sequence[ArrayLike] | None = None,
        categories: Sequence[Sequence[int]] | None = None,
        ability_sd: float | None = None,
    ) -> "IRTModel":
        """Build a model from known item parameters.

        With only ``discrimination``, ``difficulty`` (one b per item) and
        optionally ``guessing``, the model is a 2PL or 3PL as always.  With
        ``model`` (a family name, a list with one per item, or a dict by item
        name) any family and any mix can be given: ``difficulty`` then holds
        one sequence of thresholds b_1..b_{K-1} per polytomous item (a number
        for a dichotomous one), in the IRT form of the family; or
        ``parameters`` gives every item's slope-intercept vector directly
        (the only way for the nominal model).  ``categories`` gives each
        item's response codes (default 0..K-1).

        Parameters
        ----------
        discrimination : array-like, optional
            Slopes a, one per item.
        difficulty : array-like, optional
            Locations b, one per item (z = a (theta - b)); with ``model``,
            one threshold or sequence of thresholds per item.
        guessing : array-like, optional
            Lower asymptotes c in [0, 1); given means a 3PL model.
        item_names : sequence of str, optional
            Item names (default item1, item2, ...).
        model : str, list or dict, optional
            The family of every item, as for :func:`korvane_irt.fit`.
        parameters : sequence of array-like, optional
            Every item's slope-intercept parameters, in the order of its
            family's ``param_names`` (instead of ``difficulty``).
        categories : sequence of sequences of int, optional
            Every item's response codes, consecutive integers, lowest first.
        ability_sd : float, optional
            With ``model="rasch"``: the ability SD sigma in logits (default
            1).  A Rasch model has slope 1 and ability N(0, sigma^2); its
            ``difficulty`` holds one location per 0/1 item or one sequence
            of partial credit thresholds per polytomous item, in logits (as
            Rasch programs report them).

        Returns
        -------
        IRTModel
            A model without fit information: "2pl" or "3pl" from a, b (and
            c); with ``model`` or ``parameters``, a model holding an item bank
            (its ``kind`` the one family or "mixed").

        Raises
        ------
        ParameterError
            Lengths that differ, NaN or infinite values, c outside [0, 1),
            parameters outside a family's domain (graded thresholds must
            increase), codes that are not consecutive.
        """
        if isinstance(model, str) and model.lower() == "rasch":
            return cls._rasch_from_parameters(discrimination, difficulty, guessing, item_names, parameters,
                                              categories, ability_sd)
        if ability_sd is not None:
            raise ParameterError("ability_sd is given with model='rasch' (other models have ability N(0, 1))")
        if model is not None or parameters is not None:
            from ._bankbuild import bank_from_parameters

            bank = bank_from_parameters(model, discrimination, difficulty, guessing, parameters, item_names,
                                        categories)
            _check_bank_limits(bank)
            return general_model(bank)
        if discrimination is None or difficulty is None:
            raise ParameterError("give discrimination and difficulty, or model= with parameters=")
        b = as_parameter(difficulty, np.size(difficulty), "difficulty")
        k = b.shape[0]
        if k == 0:
            raise ParameterError("a model needs at least one item")
        a = as_parameter(discrimination, k, "discrimination")
        _check_limit(a, MAX_SLOPE, "discrimination", "slopes")
        _check_limit(b, MAX_LOCATION, "difficulty", "locations")
        kind = "2pl"
        if guessing is None:
            c = np.zeros(k)
        else:
            c = as_parameter(guessing, k, "guessing")
            if np.any((c < 0) | (c >= 1)):
                raise ParameterError("guessing (lower asymptotes) must lie in [0, 1)")
            kind = "3pl"
        if isinstance(item_names, (str, bytes)):
            raise ParameterError("item_names must be a list of names, one per item, not one string")
        names = tuple(str(s) for s in item_names) if item_names is not None else tuple(f"item{j + 1}" for j in range(k))
        if len(names) != k:
            raise ParameterError(f"{len(names)} item names were given for {k} items")
        if len(set(names)) != k:
            repeated = sorted({s for s in names if names.count(s) > 1})
            raise ParameterError(f"item names must be unique; repeated: {', '.join(repeated[:8])}")
        return cls(kind=kind, discrimination=a, difficulty=b, guessing=c, item_names=names)

    @classmethod
    def _rasch_from_parameters(cls, discrimination: Any, difficulty: Any, guessing: Any, item_names: Any,
                               parameters: Any, categories: Any, ability_sd: Any) -> "IRTModel":
        """A Rasch model from logit locations (0/1 items) and partial credit thresholds (polytomous items)."""
        from ._checks import is_real

        if discrimination is not None or guessing is not None or parameters is not None:
            raise ParameterError("a Rasch model has slope 1 and no asymptote: give difficulty (locations or "
                                 "thresholds in logits) and ability_sd only")
        sd = 1.0 if ability_sd is None else ability_sd
        if not (is_real(sd) and np.isfinite(float(sd)) and 0.0 < float(sd) <= MAX_SLOPE):
            raise ParameterError(f"ability_sd must be a positive number of at most {MAX_SLOPE:g}, not {ability_sd!r}")
        sd = float(sd)
        if difficulty is None:
            raise ParameterError("give the items' difficulty: one location or sequence of thresholds per item")
        items: list[Any] = list(difficulty) if not np.isscalar(difficulty) else [difficulty]
        if all(np.ndim(v) == 0 for v in items) and categories is None:
            b = as_parameter(items, len(items), "difficulty")
            _check_limit(b, MAX_LOCATION, "difficulty", "locations")
            std = cls.from_parameters(np.full(b.size, sd), b / sd, item_names=item_names)
        else:
            fams = ["1pl" if np.ndim(v) == 0 or np.size(v) == 1 else "pcm" for v in items]
            try:
                scaled = [np.asarray(v, dtype=np.float64) / sd for v in items]
            except (TypeError, ValueError):
                raise ParameterError("difficulty must hold numbers: one location or sequence of thresholds per "
                                     "item") from None
            std = cls.from_parameters(np.full(len(items), sd), scaled, item_names=item_names, model=fams,
                                      categories=categories)
        from ._rasch import to_rasch

        return to_rasch(dataclasses.replace(std, kind="1pl") if std.bank is None else std)

    # ------------------------------------------------------------- properties

    @property
    def n_items(self) -> int:
        """Number of items."""
        return int(self.discrimination.shape[0])

    @property
    def _has_guessing(self) -> bool:
        return self.kind == "3pl" and bool(np.any(self.guessing != 0))

    @property
    def items(self) -> Any:
        """Table of the item estimates and, after a fit, their standard errors.

        Returns
        -------
        pandas.DataFrame or numpy.ndarray
            Columns ``a``, ``se_a``, ``b``, ``se_b`` (and ``c``, ``se_c`` for
            the 3PL), one row per item, indexed by item name; after a fit
            also ``flag``, the rules that flagged the item ("" when none,
            see ``warnings``).  ``summary()`` prints the same column names.
            After a 3PL fit the DataFrame's ``attrs["note"]`` says how the
            estimates were made ("MAP under Beta(5, 17) on c; SEs include
            the prior", or maximum likelihood).
        """
        if self.kind == "rasch":
            return self._rasch_items()
        if self.bank is not None:
            return self._general_items()

        def se(v: np.ndarray | None) -> np.ndarray:
            return np.full(self.n_items, np.nan) if v is None else v

        cols: dict[str, ArrayLike] = {
            "a": self.discrimination,
            "se_a": se(self.se_discrimination),
            "b": self.difficulty,
            "se_b": se(self.se_difficulty),
        }
        if self.kind == "3pl":
            cols["c"] = self.guessing
            cols["se_c"] = se(self.se_guessing)
        if self.flags is not None:
            cols["flag"] = np.asarray(self.flags, dtype=str)
        table = make_table(cols, index=self.item_names, index_name="item")
        if self.kind == "3pl" and self.loglik is not None and hasattr(table, "attrs"):
            table.attrs["note"] = self._guessing_note()
        return table

    def summary(self) -> str:
        """Text summary: model, fit statistics and the item table.

        Returns
        -------
        str
            Several lines, ready to print.
        """
        if self.kind == "rasch":
            return self._rasch_summary()
        if self.bank is not None:
            return self._general_summary()
        lines = [f"{self.kind.upper()} model, {self.n_items} items, ability N(0, 1)"]
        if self.loglik is not None:
            lines.append(
                f"persons {self.n_persons}   log-likelihood {self.loglik:.3f}   AIC {self.aic:.2f}   "
                f"BIC {self.bic:.2f}   parameters {self.n_parameters}"
            )
            lines.append(f"E-steps {self.n_iter}   converged {self.converged}   quadrature nodes {self.n_quadpts}")
            if self.kind == "3pl":
                lines.append(self._guessing_note())
            if self.se_note:
                lines.append(f"standard errors not available: {self.se_note}")
        width = max(8, max(len(s) for s in self.item_names))
        head = f"{'item':<{width}} {'a':>9} {'se_a':>8} {'b':>9} {'se_b':>8}"
        if self.kind == "3pl":
            head += f" {'c':>7} {'se_c':>7}"
        lines.append(head)

        def f(v: np.ndarray | None, j: int, w: int, prec: int) -> str:
            return f"{'':>{w}}" if v is None else f"{v[j]:>{w}.{prec}f}"

        for j, name in enumerate(self.item_names):
            row = (f"{name:<{width}} {self.discrimination[j]:>9.4f} {f(self.se_discrimination, j, 8, 4)} "
                   f"{self.difficulty[j]:>9.4f} {f(self.se_difficulty, j, 8, 4)}")
            if self.kind == "3pl":
                row += f" {self.guessing[j]:>7.4f} {f(self.se_guessing, j, 7, 4)}"
            if self.flags is not None and self.flags[j]:
                row += f"  flagged: {self.flags[j]}"
            lines.append(row)
        lines.extend(f"warning: {w}" for w in self.warnings)
        return "\n".join(lines)

    def __str__(self) -> str:
        return self.summary()

    def _rasch_items(self) -> Any:
        """Rasch items: thresholds in logits with SEs, disordered thresholds and fit flags."""
        from ._rasch import disordered

        bank = self._own_bank()
        if self.bank is None:
            cols: dict[str, ArrayLike] = {
                "b": self.difficulty,
                "se_b": np.full(self.n_items, np.nan) if self.se_difficulty is None else self.se_difficulty,
            }
        else:
            from ._itemtable import items_columns

            full = items_columns(bank, self.se_irt)
            cols = {k: v for k, v in full.items() if k not in ("a", "se_a", "c", "se_c")}
            cols["disordered"] = disordered(bank)
        if self.flags is not None:
            cols["flag"] = np.asarray(self.flags, dtype=str)
        table = make_table(cols, index=self.item_names, index_name="item")
        if hasattr(table, "attrs"):
            table.attrs["note"] = (f"Rasch form: slope 1, locations in logits, ability N(0, {self.ability_sd:.4f}^2)")
        return table

    def _rasch_summary(self) -> str:
        from ._rasch import disordered

        fams = sorted(set(self.item_types), key=self.item_types.index)
        sd = f"{self.ability_sd:.4f}" + ("" if self.se_ability_sd is None else f" (SE {self.se_ability_sd:.4f})")
        lines = [f"Rasch model ({', '.join(fams)}), {self.n_items} items, slope 1, ability N(0, sigma^2) with "
                 f"sigma {sd}; locations in logits"]
        if self.loglik is not None:
            lines.append(
                f"persons {self.n_persons}   log-likelihood {self.loglik:.3f}   AIC {self.aic:.2f}   "
                f"BIC {self.bic:.2f}   parameters {self.n_parameters}")
            lines.append(f"E-steps {self.n_iter}   converged {self.converged}   quadrature nodes {self.n_quadpts}")
            if self.priors:
                lines.append(f"priors: {self.priors} (penalised fit)")
            if self.se_note:
                lines.append(f"standard errors not available: {self.se_note}")
        from ._itemtable import irt_rows

        bank = self._own_bank()
        width = max(8, max(len(s) for s in self.item_names))
        se_irt = self.se_irt
        if self.bank is None and self.se_difficulty is not None:
            se_irt = tuple(np.array([0.0, v]) for v in self.se_difficulty)
        dis = disordered(bank)
        lines.append(f"{'item':<{width}} {'K':>2}  thresholds b_k (se_b_k)")
        for j, (names, values) in enumerate(irt_rows(bank)):
            parts = []
            for i, (n, v) in enumerate(zip(names, values)):
                if n == "a":
                    continue
                se = "" if se_irt is None else f" ({se_irt[j][i]:.4f})"
                parts.append(f"{v:.4f}{se}")
            row = f"{self.item_names[j]:<{width}} {bank.n_categories[j]:>2}  " + "  ".join(parts)
            if dis[j]:
                row += "  disordered"
            if self.flags is not None and self.flags[j]:
                row += f"  flagged: {self.flags[j]}"
            lines.append(row)
        lines.extend(f"warning: {w}" for w in self.warnings)
        return "\n".join(lines)

    def _guessing_note(self) -> str:
        """How the 3PL estimates were made: MAP under the Beta prior on c, or plain maximum likelihood."""
        if self.guessing_prior is None:
            return "estimates: maximum likelihood (no prior on c)"
        alpha, beta = self.guessing_prior
        return f"estimates: MAP under Beta({alpha:g}, {beta:g}) on c; SEs include the prior"

    # ------------------------------------------------- any mix of families

    @property
    def item_types(self) -> tuple[str, ...]:
        """The family of every item ("2pl", "graded", ...)."""
        if self.bank is not None:
            return self.bank.families
        return ("1pl" if self.kind == "rasch" else self.kind,) * self.n_items

    def _general_items(self) -> Any:
        from ._itemtable import make_items_table

        assert self.bank is not None
        return make_items_table(self.bank, self.se_irt, self.flags)

    def _general_summary(self) -> str:
        from ._itemtable import summary_text

        return summary_text(self)

    def parameters(self, form: str = "irt") -> Any:
        """Every item parameter with its standard error, one row each.

        Parameters
        ----------
        form : {"irt", "slope-intercept"}, default "irt"
            The traditional IRT form (a, b_k, c) or the slope-intercept form
            the model is fitted in (z = a theta + d_k; for the 3PL the logit
            of c; see each family for its parameters).

        Returns
        -------
        pandas.DataFrame or numpy.ndarray
            Columns ``item``, ``parameter``, ``value``, ``se``.
        """
        from ._itemtable import parameters_columns

        f = str(form).lower().replace("_", "-")
        if f not in ("irt", "slope-intercept"):
            raise ParameterError(f"form must be 'irt' or 'slope-intercept', not {form!r}")
        bank = self._own_bank()
        se_p, se_i = self.se_params, self.se_irt
        if self.bank is None:
            se_p, se_i = self._dichotomous_ses(bank)
        cols, _ = parameters_columns(bank, f, se_p, se_i)
        return make_table(cols)

    def _dichotomous_ses(self, bank: ItemBank) -> tuple[tuple[np.ndarray, ...] | None, tuple[np.ndarray, ...] | None]:
        """SEs of a 1PL/2PL/3PL fit in the per-item layout of the bank (slope-intercept by the delta method)."""
        if self.se_discrimination is None or self.se_difficulty is None:
            return None, None
        se_i: list[np.ndarray] = []
        se_p: list[np.ndarray] = []
        cov = self.covariance
        n = self.n_items
        for j in range(n):
            vals = [self.se_discrimination[j], self.se_difficulty[j]]
            if self.kind == "3pl" and self.se_guessing is not None:
                vals.append(self.se_guessing[j])
            se_i.append(np.array(vals))
            # d = -a b: var(d) = b^2 var(a) + a^2 var(b) + 2 a b cov(a, b)
            a, b = self.discrimination[j], self.difficulty[j]
            cab = 0.0
            if self.kind == "rasch":
                cab = 0.0  # the slope is fixed at 1
            elif cov is not None and self.kind != "1pl":
                cab = float(cov[j, n + j])
            elif cov is not None:
                cab = float(cov[0, 1 + j])
            var_d = b * b * vals[0] ** 2 + a * a * vals[1] ** 2 + 2.0 * a * b * cab
            sp = [vals[0], float(np.sqrt(max(var_d, 0.0)))]
            if len(vals) == 3:
                c = self.guessing[j]
                sp.append(vals[2] / (c * (1.0 - c)) if 0 < c < 1 else np.nan)
            se_p.append(np.array(sp))
        return tuple(se_p), tuple(se_i)

    def _as_bank(self) -> ItemBank:
        """The items as an :class:`ItemBank` on the N(0, 1) ability scale of the quadrature grids.

        The analyses that integrate over the ability distribution on the
        N(0, 1) grid (limited-information fit, local dependence, adaptive
        tests) read the items here: for a Rasch model these are the items of
        its common-slope form (slope sigma), whose statistics are the same.
        """
        if self.kind == "rasch":
            return self._standard()._own_bank()
        return self._own_bank()

    def _own_bank(self) -> ItemBank:
        """The items as an :class:`ItemBank` on the model's own scale (built from a, b, c for a 1PL/2PL/3PL model)."""
        if self.bank is not None:
            return self.bank
        a, b = self.discrimination, self.difficulty
        if self.kind == "3pl":
            c = np.clip(self.guessing, 1e-300, 1.0 - 1e-16)
            params = tuple(np.array([a[j], -a[j] * b[j], np.log(c[j] / (1.0 - c[j]))]) for j in range(self.n_items))
        else:
            params = tuple(np.array([a[j], -a[j] * b[j]]) for j in range(self.n_items))
        fam = self.kind if self.kind in ("1pl", "2pl", "3pl") else "1pl" if self.kind == "rasch" else "2pl"
        return ItemBank((fam,) * self.n_items, (2,) * self.n_items, params, self.item_names,
                        ((0, 1),) * self.n_items)

    def plausible_values(self, responses: Any, n_draws: int = 5, *, seed: int = 0, missing: Any = None,
                         n_quadpts: int = 121, theta_range: tuple[float, float] = (-DEFAULT_LIMIT, DEFAULT_LIMIT)
                         ) -> np.ndarray:
        """Draws from every person's posterior distribution of ability (plausible values).

        The posterior under the model's N(0, 1) prior is computed on
        ``n_quadpts`` equally spaced nodes; a draw picks a node with its
        posterior probability and then a uniform point in the node's cell
        (half a spacing either side), i.e. it samples the piecewise-constant
        density that the grid posterior describes.

        Parameters
        ----------
        responses : array-like
            Persons in rows, the model's items in columns.
        n_draws : int, default 5
            Plausible values per person (1 to 10,000).
        seed : int, default 0
            Seed of NumPy's PCG64 generator; the same seed gives the same draws.
        missing : number or sequence, optional
            Codes that mean "not answered".
        n_quadpts : int, default 121
            Grid nodes on ``theta_range`` (5 to 2,000).
        theta_range : (float, float), default (-6, 6)
            The grid.

        Returns
        -------
        numpy.ndarray
            float64 (n_persons, n_draws).
        """
        if self.kind == "rasch":
            sd = float(self.ability_sd)
            lo, hi = check_range(theta_range, "theta_range")
            if (lo, hi) == (-DEFAULT_LIMIT, DEFAULT_LIMIT):
                lo, hi = lo * sd, hi * sd
            return self._standard().plausible_values(responses, n_draws, seed=seed, missing=missing,
                                                     n_quadpts=n_quadpts, theta_range=(lo / sd, hi / sd)) * sd
        n_draws = check_count(n_draws, "n_draws", 1, 10_000, "a few plausible values per person are the custom")
        seed = check_seed(seed)
        n_quadpts = check_quadpts(n_quadpts)
        lo, hi = check_range(theta_range, "theta_range")
        bank = self._as_bank()
        resp = as_responses(responses, missing=missing, model=None, n_items=self.n_items,
                            item_names=self.item_names if not _has_names(responses) else None, check=False)
        # the log-likelihood, posterior and its running sum on the grid, and the draws
        check_memory(resp.n_persons * (3.0 * n_quadpts + 4.0 * n_draws) * 8,
                     f"n_draws={n_draws:,} draws on n_quadpts={n_quadpts:,} nodes for {resp.n_persons:,} persons",
                     "use fewer nodes or draws, or fewer persons at a time")
        X = self._categories(resp.matrix) if self.bank is not None else resp.matrix
        if self.bank is None and np.any(X > 1):
            raise ResponseError("responses of a dichotomous model must be coded 0/1 (negative for missing)")
        nodes = np.linspace(lo, hi, int(n_quadpts))
        log_prior = -0.5 * nodes * nodes
        log_prior -= np.log(np.sum(np.exp(log_prior)))
        from ._sources import posterior_matrix

        _, post = posterior_matrix(X, bank.log_table(nodes), bank.offsets, log_prior)
        cdf = np.cumsum(post, axis=1)
        cdf[:, -1] = np.inf
        rng = np.random.Generator(np.random.PCG64(int(seed)))
        u = rng.random((X.shape[0], int(n_draws)))
        k = np.empty(u.shape, dtype=np.int64)
        # the node of a draw is the number of cumulative weights at or below it
        # (searchsorted's right side), counted for a block of persons at once
        step = max(1, (1 << 22) // max(1, u.shape[1] * nodes.size))
        for i0 in range(0, X.shape[0], step):
            k[i0:i0 + step] = (cdf[i0:i0 + step, None, :] <= u[i0:i0 + step, :, None]).sum(axis=2)
        h = nodes[1] - nodes[0]
        return nodes[k] + (rng.random(u.shape) - 0.5) * h

    def save(self, path: Any) -> None:
        """Write the model to a JSON file that :func:`korvane_irt.load_model` reads back bit for bit.

        The format is documented in :mod:`korvane_irt.bankfile`.
        """
        from .bankfile import save_model

        save_model(self, path)

    # ----------------------------------------------------------------- curves

    def _theta(self, theta: ArrayLike) -> np.ndarray:
        # Probabilities, information and simulated responses take one value or
        # more per ability and item (several per category): refuse before
        # converting, since a broadcast view may stand for more than memory holds.
        check_memory(float(np.size(theta)) * self.n_items * 24.0,
                     f"{np.size(theta):,} abilities on {self.n_items} items", "pass fewer abilities at a time")
        try:
            t = np.asarray(theta, dtype=np.float64)
        except (TypeError, ValueError):
            raise ParameterError(f"theta must be numbers (abilities), not {type(theta).__name__} holding other values"
                                 ) from None
        if t.ndim > 1:
            raise ParameterError(f"theta must be a number or a 1-D array, not shape {t.shape}")
        t = np.ascontiguousarray(np.atleast_1d(t))
        if not np.all(np.isfinite(t)):
            raise ParameterError("theta must be finite numbers")
        if t.size and np.abs(t).max() > MAX_ABILITY:
            scale = "in logits" if self.kind == "rasch" else "on the N(0, 1) scale"
            raise ParameterError(f"theta holds abilities beyond ±{MAX_ABILITY:g}; abilities are {scale}")
        return t

    def probability(self, theta: ArrayLike) -> np.ndarray:
        """Probability of a correct answer to every item, or of every category of polytomous items.

        Parameters
        ----------
        theta : float or array-like
            Abilities.

        Returns
        -------
        numpy.ndarray
            float64 (n_theta, n_items) for a model of dichotomous items;
            (n_theta, n_items, K_max) category probabilities for a model with
            polytomous items (category 0 = the item's lowest code; NaN beyond
            an item's own categories).
        """
        t = self._theta(theta)
        if self.bank is not None:
            P = self.bank.category_probabilities(t)
            return P[:, :, 1] if self.bank.is_dichotomous else P
        if self._has_guessing:
            return kernel_call(korvane.compute_probabilities_batch_3pl, t, self.discrimination, self.difficulty, self.guessing)
        return kernel_call(korvane.compute_probabilities_batch, t, self.discrimination, self.difficulty)

    def information(self, theta: ArrayLike) -> np.ndarray:
        """Fisher information of every item.

        Parameters
        ----------
        theta : float or array-like
            Abilities.

        Returns
        -------
        numpy.ndarray
            float64 (n_theta, n_items): a^2 P (1 - P) for the 2PL,
            a^2 (P - c)^2 (1 - P) / ((1 - c)^2 P) for the 3PL, and in general
            sum_k P_k'(theta)^2 / P_k(theta) over the item's categories.
        """
        if self.bank is not None:
            return self.bank.information(self._theta(theta))
        P = self.probability(theta)
        a2 = self.discrimination ** 2
        if self._has_guessing:
            c = self.guessing
            return a2 * (P - c) ** 2 * (1.0 - P) / ((1.0 - c) ** 2 * P)
        return a2 * P * (1.0 - P)

    def test_information(self, theta: ArrayLike) -> np.ndarray:
        """Test information, the sum of the item information.

        Parameters
        ----------
        theta : float or array-like
            Abilities.

        Returns
        -------
        numpy.ndarray
            float64 (n_theta,).
        """
        return self.information(theta).sum(axis=1)

    def simulate(self, theta: ArrayLike, seed: int = 0) -> np.ndarray:
        """Simulate responses of persons with the given abilities.

        Parameters
        ----------
        theta : array-like
            One ability per person; a Dask array gives a Dask array
            (:func:`korvane_irt.distributed.simulate`).
        seed : int, default 0
            Seed; the same seed gives the same matrix on any thread count.

        Returns
        -------
        numpy.ndarray
            int32 (n_persons, n_items) of responses in the items' original
            codes (0/1 for dichotomous items).
        """
        if _is_dask_array(theta):
            from . import distributed

            return distributed.simulate(self, theta, seed=seed)
        t = self._theta(theta)
        seed = check_seed(seed)
        if self.bank is not None:
            return self.bank.to_labels(self.bank.simulate(t, int(seed)))
        c = self.guessing if self._has_guessing else None
        return kernel_call(korvane.simulate_dichotomous, t, self.discrimination, self.difficulty, c, int(seed))

    # ---------------------------------------------------------------- scoring

    def score(
        self,
        responses: Any,
        method: str = "eap",
        *,
        missing: Any = None,
        n_quadpts: int | None = None,
        theta_range: tuple[float, float] | None = None,
        tol: float = 1e-8,
    ) -> Scores:
        """Estimate the ability of every person.

        Every method uses the model's N(0, 1) ability distribution (except WLE,
        which has no prior), whatever convention the kernel underneath follows.

        Parameters
        ----------
        responses : array-like
            Persons in rows, the model's items in columns (see
            :func:`korvane_irt.as_responses`).  A Dask array or DataFrame is
            scored chunk by chunk (:func:`korvane_irt.distributed.score`).
        method : {"eap", "map", "ml", "wle", "eapsum"}, default "eap"
            Posterior mean; posterior mode; maximum likelihood (NaN for
            patterns without a finite maximum, such as all answers in the
            lowest or highest category); Warm's weighted likelihood; the
            posterior mean given only the sum score (of the category indices
            0..K-1 for polytomous items).
        missing : number or sequence, optional
            Codes that mean "not answered".
        n_quadpts : int, optional
            Grid nodes on ``theta_range`` (default: the model's, 61).
        theta_range : (float, float), optional
            Grid for EAP/EAPsum and search interval for MAP/WLE; default six
            ability SDs either side of 0: (-6, 6), or (-6 sigma, 6 sigma) in
            logits for a Rasch model.
        tol : float, default 1e-8
            Accuracy of the WLE and MAP searches.

        Returns
        -------
        Scores
            ``theta`` and ``se`` per person.  Persons who answered nothing get
            the prior mean and standard deviation (EAP, MAP, EAPsum) or NaN and
            infinity (WLE).
        """
        if self.kind == "rasch":
            return self._rasch_score(responses, method, missing, n_quadpts, theta_range, tol)
        if theta_range is None:
            theta_range = (-DEFAULT_LIMIT, DEFAULT_LIMIT)
        if _is_dask_array(responses):
            from . import distributed

            return distributed.score(self, responses, method, missing=missing, n_quadpts=n_quadpts,
                                     theta_range=theta_range, tol=tol)
        m = str(method).lower()
        if m not in _METHODS:
            raise ParameterError(f"method must be one of {', '.join(repr(x) for x in _METHODS)}, not {method!r}")
        lo, hi = check_range(theta_range, "theta_range")
        tol = check_positive(tol, "tol")
        resp = as_responses(responses, missing=missing, model=self.kind if self.bank is None else None,
                            n_items=self.n_items,
                            item_names=self.item_names if not _has_names(responses) else None, check=False)
        if _has_names(responses) and resp.item_names != self.item_names:
            raise ResponseError(
                f"the columns of the responses ({_short(resp.item_names)}) are not the model's items "
                f"({_short(self.item_names)}); select and order the columns as in the model"
            )
        nq = check_quadpts(self.n_quadpts if n_quadpts is None else n_quadpts)
        # the grid methods hold a few (persons x nodes) matrices: log-likelihood, posterior, information
        check_memory(4.0 * resp.n_persons * nq * 8, f"scoring {resp.n_persons:,} persons on n_quadpts={nq:,} nodes",
                     "use fewer nodes, or score the persons in parts")
        X = resp.matrix if self.bank is None else self._categories(resp.matrix)
        if self.bank is not None and m == "eap":
            nodes, log_prior = self._grid(nq, lo, hi)
            from ._sources import posterior_summary

            _, theta, se = posterior_summary(X, self.bank.log_table(nodes), self.bank.offsets,
                                             log_prior - np.log(np.sum(np.exp(log_prior))), nodes)
        elif m == "eap":
            theta, se = self._eap(X, nq, lo, hi)
        elif m == "eapsum":
            theta, se = self._eapsum(X, nq, lo, hi)
        elif m == "wle":
            theta, se = self._wle(X, lo, hi, tol)
        elif m == "ml":
            theta, se = self._ml(X, nq, lo, hi, tol)
        else:
            theta, se = self._map(X, nq, lo, hi, tol)
        return Scores(theta=theta, se=se, method=m, person_ids=resp.person_ids)

    def _rasch_score(self, responses: Any, method: str, missing: Any, n_quadpts: int | None,
                     theta_range: tuple[float, float] | None, tol: float) -> Scores:
        """Scores of a Rasch model: those of the same model on the N(0, 1) scale, times the ability SD.

        theta_R = sigma theta, so the posterior mean and SD, the posterior
        mode, the maximum likelihood and Warm's estimate all scale by sigma
        (the prior N(0, sigma^2) in logits is N(0, 1) in theta).
        """
        sd = float(self.ability_sd)
        tol = check_positive(tol, "tol")
        rng = None
        if theta_range is not None:
            lo, hi = check_range(theta_range, "theta_range")
            rng = (lo / sd, hi / sd)
        std = self._standard()
        s = std.score(responses, method, missing=missing, n_quadpts=n_quadpts, theta_range=rng, tol=tol / sd)
        return Scores(theta=s.theta * sd, se=s.se * sd, method=s.method, person_ids=s.person_ids)

    def _standard(self) -> "IRTModel":
        """The same model with ability N(0, 1): itself, or for a Rasch model the common-slope form.

        Analyses that integrate over the ability distribution on the N(0, 1)
        grid (fit statistics, adaptive tests, resampling) take this form; it
        carries no standard errors.
        """
        if self.kind != "rasch":
            return self
        from ._rasch import standard_of

        return standard_of(self)

    def _grid(self, n: int, lo: float, hi: float) -> tuple[np.ndarray, np.ndarray]:
        nodes, _ = normal_grid(n)
        nodes = np.linspace(lo, hi, nodes.size)
        return nodes, -0.5 * nodes * nodes

    def _loglik_matrix(self, X: np.ndarray, nodes: np.ndarray) -> np.ndarray:
        if self.bank is not None:
            table = self.bank.log_table(nodes)
            L = np.zeros((X.shape[0], nodes.size))
            for j, off in enumerate(self.bank.offsets[:-1]):
                ok = X[:, j] >= 0
                L[ok] += table[off + X[ok, j]]
            return L
        if self._has_guessing:
            return kernel_call(korvane.compute_log_likelihoods_3pl, X, nodes, self.discrimination,
                               self.difficulty, self.guessing)
        return kernel_call(korvane.compute_log_likelihoods_2pl, X, nodes, self.discrimination, self.difficulty)

    def _categories(self, matrix: np.ndarray) -> np.ndarray:
        """Original response codes to category indices of the bank (negative = missing)."""
        assert self.bank is not None
        X = np.full(matrix.shape, -1, dtype=np.int32)
        for j, lab in enumerate(self.bank.labels):
            col = matrix[:, j]
            ok = col >= 0
            k = col[ok] - lab[0]
            bad = (k < 0) | (k >= len(lab))
            if bad.any():
                code = int(col[ok][bad][0])
                raise ResponseError(
                    f"item {self.item_names[j]} holds the code {code}, but the model knows only its codes "
                    f"{lab[0]}..{lab[-1]}; recode it or mark it missing")
            X[ok, j] = k
        return X

    def _eap(self, X: np.ndarray, n: int, lo: float, hi: float) -> tuple[np.ndarray, np.ndarray]:
        nodes, log_prior = self._grid(n, lo, hi)
        if not self._has_guessing:
            # compute_eap_scores takes the prior from its weights only
            weights = kernel_weights(nodes, kernel_adds_normal_density=False)
            return kernel_call(korvane.compute_eap_scores, X, nodes, weights, self.discrimination, self.difficulty)
        L = self._loglik_matrix(X, nodes)
        return _grid_moments(L, log_prior, nodes)

    def _eapsum(self, X: np.ndarray, n: int, lo: float, hi: float) -> tuple[np.ndarray, np.ndarray]:
        nodes, log_prior = self._grid(n, lo, hi)
        log_prior = log_prior - np.log(np.sum(np.exp(log_prior)))
        theta = np.empty(X.shape[0])
        se = np.empty(X.shape[0])
        answered = X >= 0
        groups: list[tuple[np.ndarray, Any]]
        if answered.all():
            groups = [(np.ones(self.n_items, dtype=bool), slice(None))]
        else:
            patterns, inverse = np.unique(answered, axis=0, return_inverse=True)
            inverse = inverse.ravel()
            groups = [(patterns[g], np.flatnonzero(inverse == g)) for g in range(patterns.shape[0])]
        prior = np.exp(log_prior)
        prior_mean = float(prior @ nodes)
        prior_sd = float(np.sqrt(max(prior @ (nodes * nodes) - prior_mean**2, 0.0)))
        for items, rows in groups:
            if not items.any():  # nothing answered: the prior's mean and SD
                theta[rows] = prior_mean
                se[rows] = prior_sd
                continue
            if self.bank is not None:
                sums = np.ascontiguousarray(np.maximum(X[rows][:, items], 0).sum(axis=1), dtype=np.int32)
            else:
                sums = np.ascontiguousarray((X[rows][:, items] == 1).sum(axis=1), dtype=np.int32)
            table = self._sum_score_table(nodes, items)
            t, s = kernel_call(korvane.eapsum_from_distribution, table, log_prior, sums, nodes)
            theta[rows] = t
            se[rows] = s
        return theta, se

    def _sum_score_table(self, nodes: np.ndarray, items: np.ndarray) -> np.ndarray:
        if self.bank is not None:
            sub = self.bank.subset(np.flatnonzero(items))
            P = sub.category_probabilities(nodes)  # nodes x items x K
            probs = np.ascontiguousarray(np.transpose(np.nan_to_num(P, nan=0.0), (1, 0, 2)))
            max_score = int(sum(k - 1 for k in sub.n_categories))
            return kernel_call(korvane.lord_wingersky_polytomous, probs, max_score)
        a = np.ascontiguousarray(self.discrimination[items])
        b = np.ascontiguousarray(self.difficulty[items])
        if not self._has_guessing:
            return kernel_call(korvane.lord_wingersky_recursion, nodes, a, b)
        c = self.guessing[items]
        P = c[:, None] + (1.0 - c[:, None]) * np.exp(_log_sigmoid(a[:, None] * (nodes[None, :] - b[:, None])))
        probs = np.ascontiguousarray(np.stack([1.0 - P, P], axis=2))
        return kernel_call(korvane.lord_wingersky_polytomous, probs, int(items.sum()))

    def _wle(self, X: np.ndarray, lo: float, hi: float, tol: float) -> tuple[np.ndarray, np.ndarray]:
        answered = X >= 0
        complete = answered.all(axis=1)
        if self.bank is not None:
            return self._weighted_ml(X, lo, hi, tol)
        if not self._has_guessing and complete.all():
            return kernel_call(korvane.compute_wle_scores, X, self.discrimination, self.difficulty, lo, hi, tol)
        theta = np.empty(X.shape[0])
        se = np.empty(X.shape[0])
        rows = np.flatnonzero(complete)
        if rows.size and not self._has_guessing:
            t, s = kernel_call(korvane.compute_wle_scores, np.ascontiguousarray(X[rows]), self.discrimination,
                               self.difficulty, lo, hi, tol)
            theta[rows], se[rows] = t, s
            rest = np.flatnonzero(~complete)
        else:
            rest = np.arange(X.shape[0])
        if rest.size:
            # the information of a person counts the items that person answered
            t, s = self._weighted_ml(np.ascontiguousarray(X[rest]), lo, hi, tol)
            theta[rest], se[rest] = t, s
        return theta, se

    def _map(self, X: np.ndarray, n: int, lo: float, hi: float, tol: float) -> tuple[np.ndarray, np.ndarray]:
        """Posterior mode: the maximum over the grid brackets it, a root search refines it."""
        nodes, log_prior = self._grid(n, lo, hi)
        L = self._loglik_matrix(X, nodes)
        L += log_prior

        def g(t: np.ndarray) -> np.ndarray:
            return self._derivatives(X, t)[0] - t

        theta = self._refine(g, L, nodes, lo, hi, tol)
        info = self._derivatives(X, theta)[1]
        return theta, 1.0 / np.sqrt(info + 1.0)

    def _ml(self, X: np.ndarray, n: int, lo: float, hi: float, tol: float) -> tuple[np.ndarray, np.ndarray]:
        """Maximum likelihood; NaN (SE infinite) where the maximum lies on the edge of theta_range.

        All-lowest and all-highest answer patterns have no finite maximum: the
        likelihood keeps rising towards -inf or +inf.  Such persons get NaN
        rather than an edge value that would look like an estimate.
        """
        nodes, _ = self._grid(n, lo, hi)
        L = self._loglik_matrix(X, nodes)

        def g(t: np.ndarray) -> np.ndarray:
            return self._derivatives(X, t)[0]

        theta = self._refine(g, L, nodes, lo, hi, tol)
        info = self._derivatives(X, theta)[1]
        edge = (theta - lo < 10 * tol) | (hi - theta < 10 * tol) | ~(X >= 0).any(axis=1)
        se = np.where(info > 1e-10, 1.0 / np.sqrt(np.maximum(info, 1e-300)), np.inf)
        return np.where(edge, np.nan, theta), np.where(edge, np.inf, se)

    def _weighted_ml(self, X: np.ndarray, lo: float, hi: float, tol: float) -> tuple[np.ndarray, np.ndarray]:
        """Maximise log L + 0.5 log I per person, I over the items that person answered."""
        nothing = ~(X >= 0).any(axis=1)
        nodes, _ = self._grid(self.n_quadpts, lo, hi)
        L = self._loglik_matrix(X, nodes)
        item_info = IRTModel.information(self, nodes)  # nodes x items
        # Row sums per node rather than a matrix product: BLAS treats the last
        # rows of a matrix on another code path, and a person's bracket must
        # not depend on where the row sits (a chunk, a subset of persons).
        answered = X >= 0
        info_grid = np.empty((X.shape[0], nodes.size))
        for q in range(nodes.size):
            info_grid[:, q] = np.where(answered, item_info[q], 0.0).sum(axis=1)
        L += 0.5 * np.log(np.maximum(info_grid, 1e-300))

        def g(t: np.ndarray) -> np.ndarray:
            score, info, dinfo = self._derivatives(X, t)
            return score + dinfo / (2.0 * np.maximum(info, 1e-300))

        theta = self._refine(g, L, nodes, lo, hi, tol)
        info = self._derivatives(X, theta)[1]
        se = np.where(info > 1e-10, 1.0 / np.sqrt(np.maximum(info, 1e-300)), np.inf)
        return np.where(nothing, np.nan, theta), np.where(nothing, np.inf, se)

    @staticmethod
    def _refine(g: Any, L: np.ndarray, nodes: np.ndarray, lo: float, hi: float, tol: float) -> np.ndarray:
        """Root of the derivative g next to each row's grid maximum of L.

        The grid maximum and its two neighbours bracket the maximum of the
        objective; Newton steps with a forward-difference slope refine it, a
        step that leaves the bracket becomes a bisection, and the bracket
        shrinks with the sign of g at every iterate, so the search always ends.
        """
        k = np.argmax(L, axis=1)
        h = nodes[1] - nodes[0]
        b_lo = np.maximum(nodes[k] - h, lo)
        b_hi = np.minimum(nodes[k] + h, hi)
        theta = nodes[k].astype(np.float64)
        delta = 1e-6
        # Each person stops on their own test, so an estimate does not depend
        # on the other persons of the call (a chunk of a Dask array, a subset).
        active = np.ones(theta.shape, dtype=bool)
        for _ in range(100):
            gt = g(theta)
            b_lo = np.where(active & (gt > 0), theta, b_lo)
            b_hi = np.where(active & ~(gt > 0), theta, b_hi)
            slope = (g(theta + delta) - gt) / delta
            with np.errstate(divide="ignore", invalid="ignore"):
                cand = theta - gt / slope
            bad = ~np.isfinite(cand) | (slope >= 0) | (cand < b_lo) | (cand > b_hi)
            cand = np.where(bad, 0.5 * (b_lo + b_hi), cand)
            moved = np.abs(cand - theta)
            theta = np.where(active, cand, theta)
            active &= ~(np.minimum(moved, b_hi - b_lo) < tol)
            if not active.any():
                break
        return theta

    def _derivatives(self, X: np.ndarray, theta: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        """d log L / d theta, the Fisher information and its derivative, over each person's answered items."""
        if self.bank is not None:
            return self.bank.person_derivatives(X, theta)
        a, b, c = self.discrimination, self.difficulty, self.guessing
        s = np.exp(_log_sigmoid(a[None, :] * (theta[:, None] - b[None, :])))
        answered = X >= 0
        x = X == 1
        if self._has_guessing:
            P = np.clip(c + (1.0 - c) * s, 1e-12, 1.0 - 1e-12)
            dP = a * (P - c) * (1.0 - P) / (1.0 - c)
            score = (x - P) * dP / (P * (1.0 - P))
            k = a * a / (1.0 - c) ** 2
            info = k * (P - c) ** 2 * (1.0 - P) / P
            # d/dP of (P - c)^2 (1 - P) / P
            df = 2.0 * (P - c) * (1.0 - P) / P - (P - c) ** 2 / P - (P - c) ** 2 * (1.0 - P) / (P * P)
            dinfo = k * df * dP
        else:
            q = s * (1.0 - s)
            score = a * (x - s)
            info = a * a * q
            dinfo = a ** 3 * q * (1.0 - 2.0 * s)
        zero = 0.0
        return (np.where(answered, score, zero).sum(axis=1), np.where(answered, info, zero).sum(axis=1),
                np.where(answered, dinfo, zero).sum(axis=1))


def _grid_moments(L: np.ndarray, log_prior: np.ndarray, nodes: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    L += log_prior
    L -= L.max(axis=1, keepdims=True)
    np.exp(L, out=L)
    L /= L.sum(axis=1, keepdims=True)
    # Row sums rather than a matrix-vector product: BLAS handles the last rows
    # of a matrix on another code path, so a person's bits would depend on
    # where the row sits in the matrix (and so on the chunking of a Dask run).
    mean = (L * nodes).sum(axis=1)
    var = (L * (nodes * nodes)).sum(axis=1) - mean * mean
    return mean, np.sqrt(np.maximum(var, 0.0))


def _check_limit(values: np.ndarray, limit: float, name: str, what: str) -> None:
    if values.size and float(np.max(np.abs(values))) > limit:
        j = int(np.argmax(np.abs(values)))
        raise ParameterError(f"{name} holds {values[j]:g}; {what} of a model lie within ±{limit:g} (beyond that "
                             "the probabilities are steps and their derivatives overflow)")


def _check_bank_limits(bank: ItemBank) -> None:
    """Slopes within ±MAX_SLOPE and every other slope-intercept parameter within ±MAX_INTERCEPT."""
    from .families import get_family

    for j, (fam, p) in enumerate(zip(bank.families, bank.params)):
        k = get_family(fam).slope_index
        for i, v in enumerate(np.asarray(p, dtype=np.float64)):
            limit = MAX_SLOPE if i == k else MAX_INTERCEPT
            if abs(v) > limit:
                kind = "slope" if i == k else "parameter"
                raise ParameterError(f"item {bank.item_names[j]}: the {kind} {v:g} lies beyond ±{limit:g}, the "
                                     "range a model may hold (beyond it the probabilities are steps and their "
                                     "derivatives overflow)")


def _has_names(data: Any) -> bool:
    return isinstance(data, Responses) or (hasattr(data, "columns") and hasattr(data, "to_numpy"))


def _short(names: Sequence[str]) -> str:
    shown = ", ".join(names[:5])
    return shown + (", ..." if len(names) > 5 else "")


def general_model(bank: ItemBank, *, kind: str | None = None, se_irt: tuple[np.ndarray, ...] | None = None,
                  **fields: Any) -> IRTModel:
    """An :class:`IRTModel` holding a bank of any families; a, mean b and c are filled in for reading."""
    from ._itemtable import irt_rows

    fams = set(bank.families)
    if kind is None:
        kind = next(iter(fams)) if len(fams) == 1 else "mixed"
    a = np.full(bank.n_items, np.nan)
    b = np.full(bank.n_items, np.nan)
    c = np.zeros(bank.n_items)
    se_a = np.full(bank.n_items, np.nan)
    se_b = np.full(bank.n_items, np.nan)
    se_c = np.full(bank.n_items, np.nan)
    for j, (names, values) in enumerate(irt_rows(bank)):
        ses = se_irt[j] if se_irt is not None else np.full(len(names), np.nan)
        bpos = [i for i, n in enumerate(names) if _is_location(n)]
        if "a" in names:
            a[j], se_a[j] = values[names.index("a")], ses[names.index("a")]
        if bpos:
            b[j] = float(np.mean(values[bpos]))
            if len(bpos) == 1:
                se_b[j] = ses[bpos[0]]
        if "c" in names:
            c[j], se_c[j] = values[names.index("c")], ses[names.index("c")]
    has_se = se_irt is not None
    return IRTModel(kind=kind, discrimination=a, difficulty=b, guessing=c, item_names=bank.item_names,
                    se_discrimination=se_a if has_se else None, se_difficulty=se_b if has_se else None,
                    se_guessing=se_c if has_se and "3pl" in fams else None, bank=bank, se_irt=se_irt, **fields)
