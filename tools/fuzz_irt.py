"""Random calls of korvane_irt's public functions, in child processes.

    python tools/fuzz_irt.py --seconds 120     # fuzz for two minutes
    python tools/fuzz_irt.py --calls 2000      # or a fixed number of calls
    python tools/fuzz_irt.py --replay 1234     # run call 1234 here, printing the call and its traceback
    python tools/fuzz_irt.py --calls 5000 --keep-going   # list every failing call instead of the first

Call number n is built from numpy's default_rng(n) alone, so any failure is
replayed from its number.  A call draws a public function (fit, scoring,
simulation, fit statistics, DIF, resampling, adaptive tests, reading and
loading files, ...) and arguments for it: response data of random dtypes,
shapes and containers (NumPy arrays of any dtype, nested and ragged lists,
masked arrays, DataFrames with text, object, bool, categorical or duplicate
columns), NaN, infinities and huge codes, extreme keyword values, and files
(CSV, Parquet and saved models, intact and corrupted).

A call passes when it returns or raises one of the package's own exceptions
(``KorvaneIRTError`` and its subclasses, which include
``MissingDependencyError``), emits no warning other than ``DataWarning``,
and leaves every argument unchanged.  Python's or NumPy's own exceptions and
warnings (TypeError, ValueError, IndexError, RuntimeWarning, ...) that do not
derive from the package's classes are failures.  A child that crashes, hangs
or reports a failure ends the run with the failing call number.
"""

from __future__ import annotations

import argparse
import copy
import json
import os
import resource
import subprocess
import sys
import tempfile
import time
import traceback
import warnings
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
CHILD_MEMORY = 3 << 30
CHILD_TIMEOUT = 300

CODES = [0, 1, 1, 0, -1, 2, 9, np.nan, np.inf, -np.inf, 0.5, 2**40, -2**31, 1e300]
DTYPES = [np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint64, np.float16, np.float32, np.float64,
          np.bool_, object, str, np.complex128]
COUNTS = [-1, 0, 1, 2, 3, 5, 21, 61, 2000, 2001, 10**6, 10**12, 2**63, 2.5, "5", None, True, np.int64(7)]
# Counts that set how long a call runs (E-steps, iterations, replicates, chains,
# draws): small, or so large that the package must refuse them at once.
LOOP_COUNTS = [-1, 0, 1, 2, 5, 10**9, 2**63, 2.5, "5", None, True]
FLOATS = [0.0, -1.0, 1e-12, 0.05, 0.5, 0.95, 1.0, 1e300, np.nan, np.inf, -np.inf, "x", None]


class Draw:
    """Random arguments from one generator."""

    def __init__(self, rng: np.random.Generator, tmp: Path) -> None:
        self.rng = rng
        self.tmp = tmp

    def pick(self, values):
        return values[int(self.rng.integers(len(values)))]

    def chance(self, p: float) -> bool:
        return bool(self.rng.random() < p)

    def shape(self) -> tuple[int, ...]:
        if self.chance(0.08):
            return tuple(int(self.rng.integers(0, 4)) for _ in range(self.pick([0, 1, 3])))
        return (int(self.pick([0, 1, 2, 3, 8, 30, 60])), int(self.pick([0, 1, 2, 3, 5, 8])))

    def codes(self, shape, polytomous: bool = False) -> np.ndarray:
        top = 4 if polytomous else 2
        x = np.asarray(self.rng.integers(0, top, size=shape), dtype=np.float64)
        if self.chance(0.4) and x.size:
            odd = self.rng.random(shape) < self.pick([0.01, 0.05, 0.3])
            x[odd] = self.rng.choice(np.array(CODES, dtype=np.float64), size=int(odd.sum()))
        return x

    def array(self, polytomous: bool = False):
        shape = self.shape()
        x = self.codes(shape, polytomous)
        if self.chance(0.75):  # mostly clean integer data, so the calls get past the intake
            x = np.where(np.isfinite(x) & (np.abs(x) < 10), x, 0.0)
            x = np.floor(np.abs(x)) % (4 if polytomous else 2)
        dtype = self.pick(DTYPES) if self.chance(0.35) else self.pick([np.int32, np.int64, np.float64])
        with np.errstate(all="ignore"), warnings.catch_warnings():
            warnings.simplefilter("ignore")
            try:
                out = np.asarray(x.astype(dtype))
            except (ValueError, OverflowError):
                out = x
        if self.chance(0.1) and out.ndim == 2:
            out = np.asfortranarray(out)
        if self.chance(0.05) and out.ndim == 2 and out.shape[0] > 1:
            out = out[::2]
        return out

    def responses(self, polytomous: bool = False):
        roll = self.rng.random()
        x = self.array(polytomous)
        if roll < 0.55 or x.ndim != 2:
            return x
        if roll < 0.65:
            rows = x.tolist()
            if self.chance(0.3) and rows:
                rows[0] = rows[0] + [1]  # ragged
            if self.chance(0.2) and rows and rows[-1]:
                rows[-1][0] = None
            return rows
        if roll < 0.72:
            return np.ma.masked_array(x, mask=self.rng.random(x.shape) < 0.1)
        return self.frame(x)

    def model_data(self, model):
        """Responses simulated from ``model`` (the right items), then dressed as ``responses`` dresses them."""
        x = np.asarray(model.simulate(self.rng.normal(size=int(self.pick([2, 20, 80]))),
                                      seed=int(self.rng.integers(1000))), dtype=np.float64)
        if self.chance(0.3):
            odd = self.rng.random(x.shape) < 0.05
            x[odd] = self.rng.choice(np.array(CODES, dtype=np.float64), size=int(odd.sum()))
        roll = self.rng.random()
        if roll < 0.4:
            return x.astype(self.pick([np.int32, np.int64, np.float64, np.int8, np.float32]))
        if roll < 0.5:
            return x.tolist()
        if roll < 0.6:
            return np.ma.masked_array(x, mask=self.rng.random(x.shape) < 0.1)
        return self.frame(x)

    def frame(self, x):
        import pandas as pd

        names = [f"q{j + 1}" for j in range(x.shape[1])]
        if self.chance(0.15) and len(names) > 1:
            names[1] = names[0]  # duplicate names
        if self.chance(0.1):
            names = list(range(x.shape[1]))  # integer column labels
        frame = pd.DataFrame(x, columns=names)
        extra = self.rng.random()
        if extra < 0.15:
            frame.insert(0, "student", [f"s{i}" for i in range(len(frame))])
        elif extra < 0.22:
            frame["group"] = pd.Categorical(["a", "b"] * (len(frame) // 2) + ["a"] * (len(frame) % 2))
        elif extra < 0.28:
            frame["flag"] = self.rng.random(len(frame)) < 0.5
        elif extra < 0.33 and len(frame.columns):
            frame[frame.columns[0]] = frame[frame.columns[0]].astype(object)
        elif extra < 0.38 and len(frame.columns):
            frame[frame.columns[-1]] = frame[frame.columns[-1]].astype("Int64") if x.dtype.kind in "iub" else \
                frame[frame.columns[-1]]
        if self.chance(0.2):
            frame.index = [f"p{i}" for i in range(len(frame))]
        return frame

    def count(self, usual):
        return self.pick(COUNTS) if self.chance(0.3) else usual

    def loop(self, usual):
        return self.pick(LOOP_COUNTS) if self.chance(0.3) else usual

    def number(self, usual):
        return self.pick(FLOATS) if self.chance(0.25) else usual

    def missing(self):
        return self.pick([None, None, 9, [9, 8], np.nan, -1, "x", [None], 2**70])

    def theta(self):
        roll = self.rng.random()
        if roll < 0.7:
            return self.rng.normal(size=int(self.pick([1, 3, 10])))
        return self.pick([0.0, np.nan, np.inf, [0.0, np.nan], "low", [[0.0]], [], None, 1e308, [True, False]])


def _models(datasets):
    """Fitted and built models the calls use, made once per child."""
    import korvane_irt as irt

    lsat = datasets["lsat"]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        two = irt.fit(lsat, "2pl")
        one = irt.fit(lsat, "1pl")
        three = irt.IRTModel.from_parameters([1.0, 1.2, 0.8, 1.5, 0.9], [-1.0, 0.0, 0.5, 1.0, -0.5],
                                             [0.2, 0.1, 0.15, 0.2, 0.1])
        graded = irt.fit(datasets["environment"], "graded")
    return {"2pl": two, "1pl": one, "3pl": three, "graded": graded}


def _file(draw: Draw, models) -> str:
    """A CSV, Parquet, JSON model file or other file in the temporary directory, intact or corrupted."""
    import pandas as pd

    kind = draw.pick(["csv", "csv", "parquet", "model", "garbage", "missing", "dir"])
    path = draw.tmp / f"f{int(draw.rng.integers(1 << 30))}"
    if kind == "missing":
        return str(path) + draw.pick([".csv", ".parquet", ".json", ""])
    if kind == "dir":
        path.mkdir()
        return str(path)
    if kind == "garbage":
        path.write_bytes(draw.rng.bytes(int(draw.pick([0, 3, 100]))))
        return str(path) + ""
    if kind == "model":
        target = Path(str(path) + ".json")
        draw.pick(list(models.values())).save(target)
        if draw.chance(0.5):
            text = target.read_text()
            cut = int(draw.rng.integers(len(text)))
            text = draw.pick([text[:cut], text.replace("1", "x", 1), text.replace('"', "'"), text[:cut] + "}"])
            target.write_text(text)
        return str(target)
    x = draw.array()
    if x.ndim != 2:
        x = np.zeros((3, 2))
    frame = draw.frame(x) if x.size else pd.DataFrame({"q1": []})
    if kind == "parquet":
        target = Path(str(path) + ".parquet")
        try:
            frame.to_parquet(target)
        except Exception:  # noqa: BLE001 - a frame pyarrow cannot store: write CSV under the .parquet name
            frame.to_csv(target, index=False)
        return str(target)
    target = Path(str(path) + ".csv")
    text = frame.to_csv(index=False)
    if draw.chance(0.3):
        lines = text.splitlines()
        if len(lines) > 2:
            lines[2] += draw.pick([",1", ",,", "", ";x", ',"'])
        text = "\n".join(lines)
    target.write_text(text)
    return str(target)


def build_call(seed: int, tmp: Path, models, datasets):
    """(description, function, args, kwargs) of call number ``seed``."""
    import korvane_irt as irt

    draw = Draw(np.random.default_rng(seed), tmp)
    kind = draw.pick(["2pl", "1pl", "3pl", "graded"])
    model = models[kind]
    poly = kind == "graded"
    roll = draw.rng.random()
    if roll < 0.45:
        data = draw.responses(poly)
    elif roll < 0.9:
        data = draw.model_data(model)
    else:
        data = datasets["lsat"][: draw.pick([2, 5, 40])] if not poly else datasets["environment"][:30]
    q, loop = draw.count, draw.loop
    name = draw.pick([
        "as_responses", "fit", "fit", "marginal_loglik", "from_parameters", "score", "score", "simulate",
        "plausible_values", "probability", "information", "test_information", "normal_grid", "item_fit",
        "local_dependence", "model_fit", "person_fit", "reliability", "compare", "dif", "simulate_cat",
        "bootstrap", "gibbs", "read_responses", "load_model", "save", "from_family_parameters", "plot_icc",
        "plot_information", "next_item", "cat_session"])
    kw = {}
    if name == "as_responses":
        if draw.chance(0.5):
            kw["model"] = draw.pick(["1pl", "2pl", None, "graded", "xyz", 3])
        if draw.chance(0.3):
            kw["missing"] = draw.missing()
        if draw.chance(0.2):
            kw["item_names"] = draw.pick([["a", "b"], ["a", "a", "b"], None, "ab", [1, 2, 3]])
        return name, irt.as_responses, (data,), kw
    if name == "fit":
        family = draw.pick(["2pl", "1pl", "3pl", "graded", "gpcm", "rsm", "nominal", "4pl", 2, None])
        kw = {"n_quadpts": q(21), "max_iter": loop(50), "se": draw.chance(0.5)}
        if draw.chance(0.3):
            kw["missing"] = draw.missing()
        if draw.chance(0.15):
            kw["tol"] = draw.number(1e-4)
        if draw.chance(0.1):
            kw["guessing_prior"] = draw.pick([(5.0, 17.0), (0.5, 2.0), (np.nan, 1.0), (2.0, 30.0), (1.0, 30.0),
                                              3, ("a", 1), (1.0, np.inf)])
        return name, irt.fit, (data, family), kw
    if name == "marginal_loglik":
        n = int(draw.pick([1, 3, 5, 8]))
        a = draw.pick([np.ones(n), np.full(n, np.nan), [1.0] * (n + 1), "a", -np.ones(n)])
        return name, irt.marginal_loglik, (data, a, np.zeros(n)), {"n_quadpts": q(21)}
    if name == "from_parameters":
        n = int(draw.pick([0, 1, 3, 5]))
        a = draw.pick([np.ones(n), [np.nan] * n, "x", np.ones((n, 2)), [1e308] * n])
        b = draw.pick([np.zeros(n), np.zeros(n + 1), None, [np.inf] * n])
        c = draw.pick([None, np.full(n, 0.2), np.full(n, 1.5), "c"])
        return name, irt.IRTModel.from_parameters, (a, b, c), {}
    if name == "from_family_parameters":
        n = int(draw.pick([1, 2, 3]))
        family = draw.pick(["graded", "gpcm", "2pl", "3pl", "nominal", "rsm", "pcm", "xyz", ["graded", "2pl"], 5])
        width = int(draw.pick([1, 2, 3, 4]))
        params = [draw.pick([np.sort(draw.rng.normal(size=width)), np.full(width, np.nan), np.ones((2, 2)), "p",
                             np.abs(draw.rng.normal(size=width)) + 0.5]) for _ in range(n)]
        kw = {"model": family, "parameters": params}
        if draw.chance(0.3):
            kw["categories"] = draw.pick([[[0, 1, 2]] * n, [[0, 0]] * n, "c", [[0, 1]]])
        return name, irt.IRTModel.from_parameters, (), kw
    if name in ("plot_icc", "plot_information"):
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt

        plt.close("all")
        kw = {"theta": draw.theta() if draw.chance(0.4) else None}
        if name == "plot_icc" and draw.chance(0.5):
            kw["items"] = draw.pick([[0], ["nope"], [99], [model.item_names[0]], "x"])
        return f"{kind}.{name}", getattr(irt.plotting, name), (model,), kw
    if name == "score":
        method = draw.pick(["eap", "map", "ml", "wle", "eapsum", "EAP", "mle", None])
        kw = {"n_quadpts": q(None) if draw.chance(0.5) else None}
        if draw.chance(0.2):
            kw["theta_range"] = draw.pick([(-3.0, 3.0), (3.0, -3.0), (np.nan, 1.0), "ab", (1.0,), (-1e300, 1e300)])
        if draw.chance(0.15):
            kw["tol"] = draw.number(1e-8)
        return f"{kind}.score", model.score, (data, method), kw
    if name == "simulate":
        return f"{kind}.simulate", model.simulate, (draw.theta(),), {"seed": q(3)}
    if name == "plausible_values":
        return f"{kind}.plausible_values", model.plausible_values, (data, loop(3)), {"n_quadpts": q(41), "seed": q(1)}
    if name in ("probability", "information", "test_information"):
        return f"{kind}.{name}", getattr(model, name), (draw.theta(),), {}
    if name == "normal_grid":
        return name, irt.normal_grid, (q(21), draw.number(6.0)), {}
    if name == "item_fit":
        return name, irt.item_fit, (model, data), {}
    if name == "local_dependence":
        return name, irt.local_dependence, (model, data), {}
    if name == "model_fit":
        return name, irt.model_fit, (model, data), {}
    if name == "person_fit":
        return name, irt.person_fit, (model, data), {"theta": draw.pick(["eap", "ml", "wle", "xyz", draw.theta()])}
    if name == "reliability":
        return name, irt.reliability, (model, data if draw.chance(0.7) else None), {}
    if name == "compare":
        picked = [models[draw.pick(["1pl", "2pl", "3pl", "graded"])] for _ in range(int(draw.pick([0, 1, 2, 2])))]
        if draw.chance(0.1):
            picked.append("not a model")
        return name, irt.compare, tuple(picked), {}
    if name == "dif":
        n = len(data) if isinstance(data, list) else (int(np.shape(data)[0]) if np.ndim(data) >= 1 else 3)
        groups = draw.pick([np.arange(n) % 2, np.zeros(n), np.array(["r", "f"] * n)[:n], np.arange(n + 1) % 2,
                            None, np.arange(n) % 3])
        return name, irt.dif, (data, groups), {"method": draw.pick(["sibtest", "mh", "both", "x"])}
    if name in ("simulate_cat", "next_item", "cat_session"):
        pool = [m for key, m in models.items() if key in ("1pl", "2pl", "3pl", "graded")]
        model = draw.pick(pool) if name == "simulate_cat" else model
        n_items = len(model.item_names)
        rules = {}
        for key, values in (("selection", ["mfi", "urry", "kl", "klp", "mlwi", "mpwi", "mei", "mepv", "random",
                                           "a-stratified", "progressive", "best", 3]),
                            ("estimator", ["eap", "map", "ml", "wle", "mle", None]),
                            ("randomesque", [1, 3, 0, -2, 10**12, "x"]),
                            ("se_target", [0.3, 0.0, -1.0, np.nan, np.inf, "x"]),
                            ("min_items", [0, 2, -1, 10**12]),
                            ("max_items", [1, 3, 0, 10**12, None]),
                            ("theta_change", [0.05, 0.0, np.nan, "x"]),
                            ("cut_scores", [[0.0], [0.5, -0.5], [np.nan], "x"]),
                            ("classification", ["ci", "sprt", "x"]),
                            ("sprt_delta", [0.2, 0.0, -1.0]),
                            ("strata", [1, 2, 0, 10**9]),
                            ("start_items", [[0], [0, 0], [n_items + 2], ["item1"], "x", None]),
                            ("start_theta", [0.5, 9.0, np.nan, "x"]),
                            ("exposure", ["randomesque", "sympson-hetter", "eligibility", "restricted", "x"]),
                            ("max_exposure", [0.3, 0.0, 1.5, "x"]),
                            ("exposure_parameters", [[0.5] * n_items, [2.0] * n_items, [0.5], "x"]),
                            ("eligibility", [[0.5] * n_items, [-1.0] * n_items, [0.5]]),
                            ("exposure_rates", [[0.1] * n_items, [0.9] * n_items, [np.nan] * n_items]),
                            ("content", [{"areas": [j % 2 for j in range(n_items)], "targets": {0: 1, 1: 1}},
                                         {"areas": [0] * n_items, "targets": {0: 1, 1: 1}},
                                         {"areas": [j % 2 for j in range(n_items)], "targets": {0: 1, 1: 1},
                                          "method": "mpi"},
                                         {"areas": "x"}, "x"]),
                            ("enemies", [[[0, 1]], [[0]], [["item1", 2]], [[n_items + 5, 0]], "x"]),
                            ("seed", [0, 7, -1, 2**70])):
            if draw.chance(0.2):
                rules[key] = draw.pick(values)
        if name == "simulate_cat":
            rules.pop("seed", None)
            kw = {"replications": draw.loop(2), "seed": draw.pick([0, 5, -1]), "calibration_examinees": draw.loop(50),
                  "calibration_iterations": draw.loop(2), **rules}
            if draw.chance(0.5):
                kw["grid"] = draw.theta()
                return name, irt.simulate_cat, (model,), kw
            return name, irt.simulate_cat, (model, draw.theta()), kw
        items = draw.pick([[], [0], [0, 1], [n_items + 3], ["item1"], [0, 0], [-1], ["nope"], [1.5], None])
        codes = draw.pick([[], [0], [1, 0], [2], [-1], [np.nan], ["x"], None, [0, 1, 1]])
        if name == "next_item":
            return name, irt.next_item, (model,), {"items": items, "responses": codes, **rules}

        def session(model=model, items=items, codes=codes, rules=rules):
            s = irt.CATSession(model, **rules)
            for item, code in zip(items or [], codes or []):
                s.answer(item, code)
            s.next()
            return irt.CATSession.from_json(s.to_json(), model).next()
        return name, session, (), {}
    if name == "bootstrap":
        if draw.chance(0.3):
            return name, irt.bootstrap, (models[draw.pick(["1pl", "2pl"])], loop(2)), \
                {"n_persons": draw.pick([None, 1, 50, 10**12, "x"])}
        return name, irt.bootstrap, (data, loop(2)), {"n_quad": q(21), "max_iter": loop(30)}
    if name == "gibbs":
        return name, irt.gibbs, (data, loop(20)), {"burnin": loop(5), "thin": loop(1), "n_chains": loop(1),
                                                "keep_theta": draw.chance(0.5)}
    if name == "read_responses":
        path = _file(draw, models)
        kw = {"file_format": draw.pick([None, None, "csv", "parquet", "json"]),
              "blocksize": draw.pick(["64MB", "64MB", 0, -5, "lots", 100, None]),
              "id_column": draw.pick([None, None, "student", "q1", "nope"])}
        if draw.chance(0.3):
            kw["missing"] = draw.missing()
        return name, _read_and_compute, (path,), kw
    if name == "load_model":
        return name, irt.load_model, (_file(draw, models),), {}
    path = draw.pick([str(tmp / "saved.json"), str(tmp / "no-such-dir" / "m.json"), str(tmp), 3])
    return f"{kind}.save", model.save, (path,), {}


def _read_and_compute(path, **kw):
    """read_responses and the computation of its matrix: reading is lazy, so errors may come at compute."""
    import korvane_irt as irt

    out = irt.read_responses(path, **kw)
    out.matrix.compute(scheduler="synchronous")
    return out


def snapshot(values):
    """Deep copies of every argument, to see whether a call changed them."""
    return [copy.deepcopy(v) for v in values]


def same(a, b) -> bool:
    if isinstance(a, np.ma.MaskedArray):
        return isinstance(b, np.ma.MaskedArray) and same(np.ma.getdata(a), np.ma.getdata(b)) and \
            np.array_equal(np.ma.getmaskarray(a), np.ma.getmaskarray(b))
    if isinstance(a, np.ndarray):
        if not isinstance(b, np.ndarray) or a.dtype != b.dtype or a.shape != b.shape:
            return False
        if a.dtype.kind in "fc":
            return bool(np.array_equal(a, b, equal_nan=True))
        if a.dtype == object:
            return all(same(x, y) for x, y in zip(a.ravel().tolist(), b.ravel().tolist()))
        return bool(np.array_equal(a, b))
    if hasattr(a, "equals") and hasattr(a, "columns"):
        return bool(a.equals(b)) and list(a.columns) == list(b.columns) and list(a.dtypes) == list(b.dtypes)
    if isinstance(a, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (float, complex)) and isinstance(b, (float, complex)) and np.isnan(a) and np.isnan(b):
        return True  # NaN (real or complex) is never equal to itself, but it is unchanged
    try:
        return bool(a == b) if not hasattr(a, "n_items") else True  # models: compared by their arrays below
    except Exception:  # noqa: BLE001
        return True


def run_one(seed, tmp, models, datasets):
    """None if call ``seed`` behaves, else a description of the fault."""
    import korvane_irt as irt

    desc, fn, args, kw = build_call(seed, tmp, models, datasets)
    before = snapshot(list(args) + [kw])
    model_state = {k: [np.array(getattr(m, f), copy=True) for f in ("discrimination", "difficulty")]
                   for k, m in models.items()}
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            fn(*args, **kw)
        except irt.KorvaneIRTError:
            pass
        except BaseException as exc:  # noqa: BLE001 - any other type is the fault reported
            return f"{desc}: foreign {type(exc).__module__}.{type(exc).__name__}: {str(exc)[:300]}"
    for w in caught:
        if not issubclass(w.category, irt.DataWarning):
            return f"{desc}: foreign warning {w.category.__name__}: {str(w.message)[:300]} ({w.filename}:{w.lineno})"
    after = list(args) + [kw]
    for k, (old, new) in enumerate(zip(before, after)):
        if not same(old, new):
            return f"{desc}: argument {k} was modified"
    for k, m in models.items():
        for old, f in zip(model_state[k], ("discrimination", "difficulty")):
            if not np.array_equal(old, getattr(m, f), equal_nan=True):
                return f"{desc}: the model's {f} was modified"
    return None


def _setup():
    import korvane_irt as irt

    datasets = {"lsat": irt.datasets.load_lsat6().matrix, "environment": irt.datasets.load_environment().matrix}
    return datasets, _models(datasets)


def child(start: int, count: int) -> int:
    resource.setrlimit(resource.RLIMIT_AS, (CHILD_MEMORY, CHILD_MEMORY))
    datasets, models = _setup()
    deadline = float(os.environ.get("KORVANE_IRT_FUZZ_DEADLINE") or "inf")
    with tempfile.TemporaryDirectory(prefix="fuzz_irt") as tmp:
        for seed in range(start, start + count):
            if time.time() > deadline:
                break
            print(seed, flush=True)  # the last number printed names the call of a crash
            call_dir = Path(tmp) / str(seed)
            call_dir.mkdir()
            fault = run_one(seed, call_dir, models, datasets)
            if fault:
                print(json.dumps({"seed": seed, "fault": fault}), flush=True)
                if not os.environ.get("KORVANE_IRT_FUZZ_KEEP_GOING"):
                    return 1
    return 0


def replay(seed: int) -> None:
    import korvane_irt as irt

    datasets, models = _setup()
    with tempfile.TemporaryDirectory(prefix="fuzz_irt") as tmp:
        desc, fn, args, kw = build_call(seed, Path(tmp), models, datasets)
        print(f"call {seed}: {desc}(")
        for a in args:
            print(f"    {_show(a)},")
        for k, v in kw.items():
            print(f"    {k}={_show(v)},")
        print(")")
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("error")  # a foreign warning shows its traceback too
                warnings.simplefilter("always", irt.DataWarning)
                fn(*args, **kw)
            print("returned")
        except BaseException:  # noqa: BLE001
            traceback.print_exc()
        again = Path(tmp) / "again"
        again.mkdir()
        print("verdict:", run_one(seed, again, models, datasets) or "passes")


def _show(a) -> str:
    if isinstance(a, np.ndarray):
        return f"array(dtype={a.dtype}, shape={a.shape}, values={a.tolist()!r})"[:2000]
    if hasattr(a, "columns"):
        return f"DataFrame(columns={list(a.columns)!r}, dtypes={[str(d) for d in a.dtypes]}, index={list(a.index)[:5]}..., " \
            f"values={a.values.tolist()!r})"[:2000]
    return repr(a)[:2000]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--calls", type=int, default=None)
    parser.add_argument("--seconds", type=float, default=None)
    parser.add_argument("--start", type=int, default=0, help="first call number")
    parser.add_argument("--batch", type=int, default=400, help="calls per child process")
    parser.add_argument("--replay", type=int, default=None)
    parser.add_argument("--keep-going", action="store_true",
                        help="list every failing call of the run instead of stopping at the first")
    parser.add_argument("--child", nargs=2, type=int, help=argparse.SUPPRESS)
    opts = parser.parse_args()
    if opts.child:
        return child(*opts.child)
    if opts.replay is not None:
        replay(opts.replay)
        return 0
    if opts.calls is None and opts.seconds is None:
        opts.seconds = float(os.environ.get("KORVANE_IRT_FUZZ_SECONDS", 120))
    deadline = time.monotonic() + opts.seconds if opts.seconds else None
    start, done, failures = opts.start, 0, 0
    while (opts.calls is None or done < opts.calls) and (deadline is None or time.monotonic() < deadline):
        count = opts.batch if opts.calls is None else min(opts.batch, opts.calls - done)
        # a batch that would outlast the deadline is cut short by the child's own clock
        env = dict(os.environ, KORVANE_IRT_FUZZ_KEEP_GOING="1" if opts.keep_going else "", KORVANE_IRT_FUZZ_DEADLINE=str(time.time() + (deadline - time.monotonic()))
                   if deadline is not None else "")
        try:
            out = subprocess.run([sys.executable, __file__, "--child", str(start), str(count)],
                                 capture_output=True, text=True, timeout=CHILD_TIMEOUT, env=env)
            stdout, code = out.stdout, out.returncode
        except subprocess.TimeoutExpired as e:
            stdout = e.stdout.decode() if isinstance(e.stdout, bytes) else (e.stdout or "")
            code = "timeout"
        lines = [line for line in stdout.strip().splitlines() if line]
        if opts.keep_going:
            for line in lines:
                if line.startswith("{"):
                    report = json.loads(line)
                    failures += 1
                    print(f"FAIL call {report['seed']}: {report['fault']}", flush=True)
        if code != 0:
            last = lines[-1] if lines else ""
            if last.startswith("{"):
                report = json.loads(last)
                print(f"FAIL call {report['seed']}: {report['fault']}")
                seed = report["seed"]
            else:
                seed = int(last) if last.isdigit() else start
                print(f"FAIL call {seed}: child ended with {code}")
                if not isinstance(code, str):
                    print(out.stderr[-3000:])
            print(f"replay: python3 {Path(__file__).relative_to(ROOT)} --replay {seed}")
            return 1
        ran = [int(line) for line in lines if line.isdigit()]
        last = max(ran) if ran else start - 1
        done += last - start + 1
        start = last + 1
    if failures:
        print(f"fuzz_irt: {failures} of {done} calls failed")
        return 1
    print(f"fuzz_irt: {done} calls of korvane_irt's public functions passed (calls {opts.start}..{start - 1})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
