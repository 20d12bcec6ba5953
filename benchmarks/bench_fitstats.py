"""Fit statistics against the fit itself, at 100,000 persons x 60 items.

model_fit (M2/C2) and item_fit (S-X2 with the mean squares) should take at
most the time of the fit they check.  Each case times the statistic; the
"fit" baseline times the fit of the same model to the same data, so its
ratio is fit time / statistic time (above 1: the statistic is faster).

    python benchmarks/bench_fitstats.py     # the four figures, once each
    python benchmarks/run.py fitstats       # through the benchmark runner
"""

import sys
import time

import numpy as np

import korvane_irt as irt
from common import Case

N_PERSONS, N_ITEMS = 100_000, 60


def dichotomous():
    rng = np.random.default_rng(1)
    a, b = rng.uniform(0.6, 2.0, N_ITEMS), rng.normal(0, 1, N_ITEMS)
    truth = irt.IRTModel.from_parameters(a, b)
    x = truth.simulate(rng.normal(size=N_PERSONS), seed=2)
    return {"x": x, "kind": "2pl", "model": irt.fit(x, "2pl", se=False)}


def graded():
    rng = np.random.default_rng(3)
    thr = np.sort(rng.normal(0, 1, (N_ITEMS, 3)), axis=1)
    truth = irt.IRTModel.from_parameters(rng.uniform(0.8, 2.0, N_ITEMS), [list(t) for t in thr], model="graded")
    x = truth.simulate(rng.normal(size=N_PERSONS), seed=4)
    return {"x": x, "kind": "graded", "model": irt.fit(x, "graded", se=False)}


def refit(d):
    return irt.fit(d["x"], d["kind"], se=False)


CASES = [
    Case("model_fit M2 2PL 100000x60", dichotomous, lambda d: irt.model_fit(d["model"], d["x"]),
         peers={"fit 2pl": refit}),
    Case("item_fit S-X2 2PL 100000x60", dichotomous, lambda d: irt.item_fit(d["model"], d["x"]),
         peers={"fit 2pl": refit}),
    Case("model_fit C2 graded(4) 100000x60", graded, lambda d: irt.model_fit(d["model"], d["x"]),
         peers={"fit graded": refit}),
    Case("item_fit S-X2 graded(4) 100000x60", graded, lambda d: irt.item_fit(d["model"], d["x"]),
         peers={"fit graded": refit}),
]


def main():
    for setup, label in ((dichotomous, "2PL"), (graded, "graded, 4 categories")):
        d = setup()
        times = {}
        for name, fn in (("fit", refit), ("model_fit", lambda d: irt.model_fit(d["model"], d["x"])),
                         ("item_fit", lambda d: irt.item_fit(d["model"], d["x"]))):
            t0 = time.perf_counter()
            fn(d)
            times[name] = time.perf_counter() - t0
        print(f"{label:22s} {N_PERSONS} x {N_ITEMS}: fit {times['fit']:.2f} s, model_fit {times['model_fit']:.2f} s, "
              f"item_fit {times['item_fit']:.2f} s", flush=True)


if __name__ == "__main__":
    sys.exit(main())
