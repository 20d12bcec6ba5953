"""Whole fits of polytomous and dichotomous models against girth, and the price of standard errors.

Run:  python3 benchmarks/bench_polytomous.py [--quick]

- Graded fits, 5 categories, at 10,000 x 20 and 50,000 x 60: korvane_irt's
  fit(..., "graded", se=False) against girth's grm_mml; the generalized
  partial credit model against girth's pcm_mml (which estimates a slope per
  item, i.e. the GPCM).  Both fits are then scored on one common grid (121
  equally spaced normal nodes on [-6, 6]) by the same table kernel, so the
  log-likelihoods compare the estimates, not the quadratures.
- 2PL fits from 1,000 x 50 to 50,000 x 100 against girth's twopl_mml.
- Standard errors: the fit with and without them at 200,000 x 60 (2PL,
  10 % missing answers) and 50,000 x 60 graded; the ratio is the SEs' share.

Times are the best of a few runs (girth: one run at the larger sizes, it is
slow); ratios move by 10-30 % between runs on a shared 2-core machine.
"""

from __future__ import annotations

import sys
import time
from pathlib import Path

import numpy as np

import korvane

try:
    import korvane_irt as irt
except ImportError:  # running from the source tree without an install
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "python"))
    import korvane_irt as irt

from korvane_irt._sources import InProcessSource

COMMON = np.linspace(-6.0, 6.0, 121)
LOG_W = -0.5 * COMMON**2 - np.log(np.sum(np.exp(-0.5 * COMMON**2)))


def best(fn, repeat):
    times = []
    out = None
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        times.append(time.perf_counter() - t0)
    return min(times), out


def loglik_common(model, X):
    """Marginal log-likelihood of the model on the common grid (X in category indices)."""
    bank = model._as_bank()
    ll, _ = InProcessSource(X)(bank.log_table(COMMON), bank.offsets, LOG_W)
    return ll


def simulate_poly(family, n, J, K, seed):
    rng = np.random.default_rng(seed)
    a = rng.uniform(0.8, 2.0, J)
    b = np.sort(rng.normal(size=(J, K - 1)), axis=1)
    model = irt.IRTModel.from_parameters(a, b.tolist(), model=family)
    return model.simulate(rng.normal(size=n), seed=seed).astype(np.int32)


def graded_case(n, J, girth_repeat):
    from girth import grm_mml

    X = simulate_poly("graded", n, J, 5, 1)
    t_k, m = best(lambda: irt.fit(X, "graded", se=False), 3)
    t_g, out = best(lambda: grm_mml(X.T + 1), girth_repeat)
    theirs = irt.IRTModel.from_parameters(out["Discrimination"], np.asarray(out["Difficulty"]).tolist(),
                                          model="graded")
    return t_k, t_g, loglik_common(m, X), loglik_common(theirs, X), m.n_iter


def gpcm_case(n, J, girth_repeat):
    from girth import pcm_mml

    X = simulate_poly("gpcm", n, J, 5, 2)
    t_k, m = best(lambda: irt.fit(X, "gpcm", se=False), 3)
    t_g, out = best(lambda: pcm_mml(X.T + 1), girth_repeat)
    b = np.asarray(out["Difficulty"])
    theirs = irt.IRTModel.from_parameters(out["Discrimination"], b.tolist(), model="gpcm")
    return t_k, t_g, loglik_common(m, X), loglik_common(theirs, X), m.n_iter


def twopl_case(n, J, girth_repeat):
    from girth import twopl_mml

    rng = np.random.default_rng(3)
    a = rng.uniform(0.7, 2.0, J)
    b = rng.uniform(-1.5, 1.5, J)
    X = korvane.simulate_dichotomous(rng.normal(size=n), a, b, None, 3)
    t_k, m = best(lambda: irt.fit(X, "2pl", se=False), 3)
    t_g, out = best(lambda: twopl_mml(X.T.astype(np.int64)), girth_repeat)
    theirs = irt.IRTModel.from_parameters(out["Discrimination"], out["Difficulty"])
    return t_k, t_g, loglik_common(m, X), loglik_common(theirs, X), m.n_iter


def se_case(label, make, model):
    X = make()
    t0, m0 = best(lambda: irt.fit(X, model, se=False), 2)
    t1, m1 = best(lambda: irt.fit(X, model, se=True), 2)
    print(f"  {label:34s} fit {t0:7.2f} s   with SEs {t1:7.2f} s   SEs add {100 * (t1 - t0) / t0:5.1f} %")


def main(quick: bool) -> None:
    try:
        import girth  # noqa: F401
    except ImportError:
        print("girth is not installed (pip install girth): the peer columns are skipped")
        return
    print("Fits against girth: time (s), ratio girth/korvane, log-likelihood on a common 121-node grid")
    print(f"  {'case':28s} {'korvane':>8s} {'girth':>8s} {'ratio':>7s} {'loglik korvane':>15s} {'girth':>15s} {'E-steps':>7s}")
    cases = [("graded 10,000 x 20 x 5", graded_case, (10_000, 20, 1)),
             ("gpcm 10,000 x 20 x 5", gpcm_case, (10_000, 20, 1))]
    if not quick:
        cases += [("graded 50,000 x 60 x 5", graded_case, (50_000, 60, 1)),
                  ("gpcm 50,000 x 60 x 5", gpcm_case, (50_000, 60, 1))]
    sizes = [(1_000, 50), (5_000, 50), (20_000, 100)] if quick else [(1_000, 50), (5_000, 50), (10_000, 100),
                                                                     (50_000, 100)]
    cases += [(f"2pl {n:,} x {J}", twopl_case, (n, J, 3 if n <= 5_000 else 1)) for n, J in sizes]
    for label, fn, args in cases:
        t_k, t_g, ll_k, ll_g, iters = fn(*args)
        print(f"  {label:28s} {t_k:8.3f} {t_g:8.2f} {t_g / t_k:7.1f} {ll_k:15.3f} {ll_g:15.3f} {iters:7d}")

    print("\nStandard errors (observed information by Louis' identity) as a share of the fit")
    rng = np.random.default_rng(4)
    n_big = 50_000 if quick else 200_000

    def dich():
        a = rng.uniform(0.7, 2.0, 60)
        b = rng.uniform(-1.5, 1.5, 60)
        X = korvane.simulate_dichotomous(rng.normal(size=n_big), a, b, None, 5)
        X[rng.random(X.shape) < 0.1] = -1
        return X

    se_case(f"2pl {n_big:,} x 60, 10 % missing", dich, "2pl")
    se_case("graded 50,000 x 60 x 5", lambda: simulate_poly("graded", 50_000, 60, 5, 6), "graded")


if __name__ == "__main__":
    main("--quick" in sys.argv)
