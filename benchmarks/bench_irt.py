"""korvane_irt: whole 2PL fits and the scoring layer's overhead.

- fit(responses, "2pl") (SQUAREM-accelerated EM on the kernels, 61 normal
  nodes, standard errors off so that all three do the same work) against
  em_fit_2pl(responses, 41, 500, 1e-6) and girth's twopl_mml, at 5000 x 40 and
  20000 x 60.  The note after each peer gives the E-steps (girth does not report
  its iterations) and the final marginal log-likelihood of both fits on one
  common grid (121 equally spaced normal nodes on [-6, 6]).  With 41 nodes
  em_fit_2pl builds an equally spaced standard-normal grid on [-4, 4], so all
  three fits are on the N(0, 1) scale.
- the same fit with standard errors (observed information by Louis' identity),
  against the fit without them: the price of the standard errors.
- model.score(responses, "eap") on 100,000 x 40 against the bare
  compute_eap_scores call on the same grid: the layer's overhead (intake,
  checks, weights); the ratio should be at least 0.9.
"""

import sys
from pathlib import Path

import numpy as np

import korvane
from common import Case

try:
    import korvane_irt as irt
except ImportError:  # running from the source tree without an install
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "python"))
    import korvane_irt as irt

COMMON_GRID = 121


def simulate(n_persons, n_items, seed):
    rng = np.random.default_rng(seed)
    a = rng.uniform(0.7, 2.0, n_items)
    b = rng.uniform(-1.5, 1.5, n_items)
    theta = rng.normal(size=n_persons)
    return korvane.simulate_dichotomous(theta, a, b, None, seed)


def setup(n_persons, n_items, seed):
    return lambda: {"r": simulate(n_persons, n_items, seed)}


def layer_fit(d):
    return irt.fit(d["r"], "2pl", se=False)


def layer_fit_se(d):
    return irt.fit(d["r"], "2pl")


def em_fit(d):
    a, b, ll, n_iter, converged = korvane.em_fit_2pl(d["r"], 41, 500, 1e-6)
    return {"a": a, "b": b, "iterations": n_iter, "converged": converged}


def girth_fit(d):
    from girth import twopl_mml

    out = twopl_mml(d["r"].T.astype(np.int64))
    return {"a": out["Discrimination"], "b": out["Difficulty"], "iterations": None, "converged": None}


def compare_fits(model, other):
    def ll(a, b):
        return irt.marginal_loglik(model_data[0], a, b, n_quadpts=COMMON_GRID)

    mine = ll(model.discrimination, model.difficulty)
    if isinstance(other, irt.IRTModel):
        return f"E-steps {model.n_iter} vs {other.n_iter}; loglik equal: {mine - ll(other.discrimination, other.difficulty):+.1e}"
    theirs = ll(other["a"], other["b"])
    iters = "?" if other["iterations"] is None else other["iterations"]
    return (f"E-steps {model.n_iter} vs {iters}; loglik {mine:.3f} vs {theirs:.3f} "
            f"({mine - theirs:+.3f}); max|db| {np.max(np.abs(model.difficulty - other['b'])):.1e}")


model_data = [None]


def remembering(setup_fn):
    def inner():
        d = setup_fn()
        model_data[0] = d["r"]
        return d
    return inner


def setup_scoring():
    rng = np.random.default_rng(31)
    a = rng.uniform(0.7, 2.0, 40)
    b = rng.uniform(-1.5, 1.5, 40)
    r = korvane.simulate_dichotomous(rng.normal(size=100_000), a, b, None, 31)
    nodes, _ = irt.normal_grid(61)
    return {"r": r, "model": irt.IRTModel.from_parameters(a, b), "nodes": nodes,
            "weights": np.exp(-0.5 * nodes * nodes) * 1e100, "a": a, "b": b}


def layer_score(d):
    return d["model"].score(d["r"], "eap").theta


def bare_score(d):
    return korvane.compute_eap_scores(d["r"], d["nodes"], d["weights"], d["a"], d["b"])[0]


CASES = [
    Case(
        name="fit 2pl 5000x40",
        setup=remembering(setup(5000, 40, 41)),
        korvane=layer_fit,
        peers={"em_fit_2pl": em_fit, "girth twopl_mml": girth_fit},
        compare=compare_fits,
    ),
    Case(
        name="fit 2pl 20000x60",
        setup=remembering(setup(20000, 60, 42)),
        korvane=layer_fit,
        peers={"em_fit_2pl": em_fit, "girth twopl_mml": girth_fit},
        compare=compare_fits,
    ),
    Case(
        name="fit 2pl 20000x60 with standard errors",
        setup=remembering(setup(20000, 60, 42)),
        korvane=layer_fit_se,
        peers={"fit without SEs": layer_fit},
        compare=compare_fits,
    ),
    Case(
        name="score eap 100000x40 (layer)",
        setup=setup_scoring,
        korvane=layer_score,
        peers={"bare compute_eap_scores": bare_score},
        compare=lambda x, y: f"max|diff| {np.max(np.abs(x - y)):.1e}",
    ),
]
