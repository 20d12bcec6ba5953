"""Random calls of korvane_irt's public functions, in child processes.

    python tools/fuzz_irt.py --seconds 120     # fuzz for two minutes, from a new call number each run
    python tools/fuzz_irt.py --calls 2000 --start 0   # or a fixed number of calls from a fixed number
    python tools/fuzz_irt.py --replay 1234     # run call 1234 here, printing the call and its traceback
    python tools/fuzz_irt.py --calls 5000 --keep-going   # list every failing call instead of the first

Call number n is built from numpy's default_rng(n) alone, so any failure is
replayed from its number.  Without --start a run begins at a random call
number, which it prints, so that runs cover new calls and any of them can
be repeated.  A call draws a public function (fit, scoring, simulation, fit
statistics, DIF, resampling, adaptive tests, reading, loading and saving
files, ...) and arguments for it: response data of random dtypes, shapes
and containers (NumPy arrays of any dtype, nested and ragged lists, masked
arrays, DataFrames with text, object, bool, categorical or duplicate
columns), NaN, infinities, codes up to and past 2**31 and items with
hundreds of categories, extreme keyword values (``max_items``, ``bins``,
tests of hundreds of items), files (CSV, Parquet and saved models, intact,
corrupted, or valid JSON whose fields disagree), saved adaptive-test
sessions with a field changed, and ``save`` to links, FIFOs and folders.

A call passes when it returns or raises one of the package's own exceptions
(``KorvaneIRTError`` and its subclasses, which include
``MissingDependencyError``), emits no warning other than ``DataWarning``,
leaves every argument unchanged, and its result prints (``repr``, ``str``
and ``.table``).  Python's or NumPy's own exceptions and warnings
(TypeError, ValueError, IndexError, MemoryError, RuntimeWarning, ...) that
do not derive from the package's classes are failures, and so is a call
that has not returned after CALL_SECONDS.  Some calls check more: a bank
file or a session whose fields disagree must be refused and an intact one
must come back the same, a code past the int32 range must be refused, and
``save`` must keep the target's mode, write through links and refuse FIFOs
and folders.  A child that crashes, hangs or reports a failure ends the run
with the failing call number.
"""

from __future__ import annotations

import argparse
import copy
import json
import os
import resource
import signal
import stat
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
# A call (with the printing of its result) that takes longer hangs.
CALL_SECONDS = 60

CODES = [0, 1, 1, 0, -1, 2, 9, np.nan, np.inf, -np.inf, 0.5, 2**40, -2**31, 1e300, 2**31 - 1, 2**31, 2**32 + 1,
         -2**31 - 1, 10**9]
INT32_MAX = 2**31 - 1
DTYPES = [np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint64, np.float16, np.float32, np.float64,
          np.bool_, object, str, np.complex128]
COUNTS = [-1, 0, 1, 2, 3, 5, 21, 61, 2000, 2001, 10**6, 10**12, 2**63, 2.5, "5", None, True, np.int64(7)]
# Counts that set how long a call runs (E-steps, iterations, replicates, chains,
# draws): small, or so large that the package must refuse them at once.
LOOP_COUNTS = [-1, 0, 1, 2, 5, 10**9, 2**63, 2.5, "5", None, True]
FLOATS = [0.0, -1.0, 1e-12, 0.05, 0.5, 0.95, 1.0, 1e300, np.nan, np.inf, -np.inf, "x", None]


class Fault(Exception):
    """A call broke a promise beyond the type of what it raises (a forged file loaded, a mode lost)."""


class Hang(BaseException):
    """Raised by the alarm in a call that has not returned after CALL_SECONDS."""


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
            with np.errstate(all="ignore"):  # NaN and huge codes cast to integers: the data are what they are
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
        elif extra < 0.38 and len(frame.columns) and x.dtype.kind in "iub":
            try:  # pandas' nullable integers, where the values fit them
                frame[frame.columns[-1]] = frame[frame.columns[-1]].astype("Int64")
            except (TypeError, ValueError, OverflowError):
                pass
        if self.chance(0.2):
            frame.index = [f"p{i}" for i in range(len(frame))]
        return frame

    def wide(self):
        """Response data with codes near or past 2**31, or an item with many categories."""
        n, k = int(self.pick([4, 30, 200])), int(self.pick([2, 3, 6]))
        x = self.rng.integers(0, 2, size=(n, k)).astype(np.int64)
        roll = self.pick(["huge", "many", "far"])
        if roll == "huge":
            x[self.rng.random(x.shape) < 0.2] = self.pick([2**31 - 1, 2**31, 2**31 + 1, 2**32 + 1, 10**9, 2**40,
                                                          -2**31 - 1])
        elif roll == "many":
            x[:, 0] = self.rng.integers(0, int(self.pick([20, 101, 300, 1000, 10**5])), size=n)
        else:  # two codes far apart
            x[:, 0] = np.where(x[:, 0] > 0, self.pick([2**30, 2**31 - 1, 10**6]), 0)
        form = self.pick(["int64", "int64", "float64", "list", "frame", "object"])
        if form == "float64":
            return x.astype(np.float64)
        if form == "list":
            return x.tolist()
        if form == "frame":
            return self.frame(x)
        if form == "object":
            return np.array(x.tolist(), dtype=object)
        return x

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
        # A test of 300 items: the fit statistics' tables grow with the square of it.
        long = irt.IRTModel.from_parameters(np.linspace(0.6, 2.0, 300), np.linspace(-2.5, 2.5, 300))
    return {"2pl": two, "1pl": one, "3pl": three, "graded": graded, "long": long}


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
        models[draw.pick(["2pl", "1pl", "3pl", "graded"])].save(target)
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
        "plot_information", "plot_tcc", "plot_wright_map", "plot_dif", "plot_person_fit", "plot_q3", "next_item", "cat_session", "wide_codes", "wide_codes", "session_json", "session_json",
        "bank_file", "bank_file", "save_target", "save_target", "huge", "long_test"])
    kw = {}
    if name in ("wide_codes", "session_json", "bank_file", "save_target", "huge", "long_test"):
        return _special_call(name, draw, models, tmp)
    if name == "as_responses":
        if draw.chance(0.5):
            kw["model"] = draw.pick(["1pl", "2pl", None, "graded", "xyz", 3])
        if draw.chance(0.3):
            kw["missing"] = draw.missing()
        if draw.chance(0.2):
            kw["item_names"] = draw.pick([["a", "b"], ["a", "a", "b"], None, "ab", [1, 2, 3]])
        return name, irt.as_responses, (data,), kw
    if name == "fit":
        family = draw.pick(["2pl", "1pl", "3pl", "graded", "gpcm", "rsm", "nominal", "rasch", "pcm", "4pl", 2, None])
        kw = {"n_quadpts": q(21), "max_iter": loop(50), "se": draw.chance(0.5)}
        if draw.chance(0.15):
            kw["scale"] = draw.pick(["rasch", "normal", "logit", 1])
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
    if name.startswith("plot_"):
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt

        plt.close("all")
        if name == "plot_dif":
            n = len(data) if isinstance(data, list) else (int(np.shape(data)[0]) if np.ndim(data) >= 1 else 3)
            groups = draw.pick([np.arange(n) % 2, np.zeros(n), np.arange(n + 1) % 2, {"a": 1}, "x"])
            item = draw.pick([0, model.item_names[0], "nope", 99, [0, 1]])
            kw = {"matching": draw.pick(["total", "rest", "xyz"]), "min_count": draw.pick([1, 5, 0, "x", 10**30])}
            if draw.chance(0.3):
                kw["anchor"] = draw.pick([[0], [model.item_names[0]], ["nope"], []])
            return f"{kind}.{name}", irt.plotting.plot_dif, (model, data, groups, item), kw
        if name == "plot_person_fit":
            theta = draw.pick(["eap", "ml", "wle", "map"])

            def person_fit_picture(model: Any, data: Any, **kw: Any) -> Any:
                return irt.plotting.plot_person_fit(irt.person_fit(model, data, theta=theta), **kw)

            return name, person_fit_picture, (model, data), {"bins": draw.pick([1, 30, 0, 10**9, "x"])}
        if name == "plot_q3":
            def q3_picture(model: Any, data: Any, **kw: Any) -> Any:
                return irt.plotting.plot_q3(irt.local_dependence(model, data), **kw)

            return name, q3_picture, (model, data), {"statistic": draw.pick(["adjusted", "q3", "ld_chi2", "x"])}
        kw = {"theta": draw.theta() if draw.chance(0.4) else None}
        if name in ("plot_tcc", "plot_wright_map"):
            del kw["theta"]
            if name == "plot_tcc" and draw.chance(0.4):
                kw["theta"] = draw.theta()
            kw["bins"] = draw.pick([1, 10, 0, 10**9, "x", 2.5])
            return f"{kind}.{name}", getattr(irt.plotting, name), (model, data if draw.chance(0.7) else None), kw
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
        kw = {"theta": draw.pick(["eap", "wle", "ml", "xyz", draw.theta()])} if draw.chance(0.5) else {}
        if draw.chance(0.1):
            kw["simulations"] = draw.pick([0, 2, -1, "x", 10**30])
        return name, irt.item_fit, (model, data), kw
    if name == "local_dependence":
        kw = {"by": draw.pick(["q3_adjusted", "ld_chi2", "q3", "xyz", 3])} if draw.chance(0.5) else {}
        return name, irt.local_dependence, (model, data), kw
    if name == "model_fit":
        return name, irt.model_fit, (model, data), {}
    if name == "person_fit":
        return name, irt.person_fit, (model, data), {"theta": draw.pick(["eap", "ml", "wle", "map", "xyz",
                                                                         draw.theta()])}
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
        return name, irt.dif, (data, groups), _dif_options(draw)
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


def _dif_options(draw: Draw) -> dict:
    kw = {"method": draw.pick(["sibtest", "mh", "all", "all", "x"])}
    if draw.chance(0.3):
        kw["matching"] = draw.pick([None, "total", "rest", "x"])
    if draw.chance(0.2):
        kw["anchor"] = draw.pick([[0, 1], [0], ["item1"], [99], []])
    if draw.chance(0.2):
        kw["items"] = draw.pick([[0], ["item2"], [99], []])
    if draw.chance(0.2):
        kw["missing"] = draw.missing()
    if draw.chance(0.15):
        kw["alpha"] = draw.number(0.05)
    if draw.chance(0.15):
        kw["regression_correction"] = draw.pick([False, True, "no"])
    return kw


SESSION_TAMPERS = ["none", "none", "none", "seed", "theta_history", "se_history", "nan_history", "response_code",
                   "item_range", "duplicate", "extra_response", "bank", "format", "version", "unknown_rule",
                   "rule_value", "enemies", "past_stop", "truncated", "deep", "huge_max_items", "content_lists"]
BANK_TAMPERS = ["none", "none", "none", "guessing", "se_irt", "flags", "covariance", "parameters", "item_model",
                "kind", "categories", "n_quadpts", "drop_item", "unknown_key", "repeated_key", "deep", "truncated",
                "version", "nan", "closed_early", "many_items", "symlink", "fifo"]
SAVE_TARGETS = ["new", "existing", "symlink", "dangling", "fifo", "folder", "link_to_folder", "loop", "nul",
                "no_folder"]
HUGE = [10**9, 2**31, 2**40, 2**63, 10**12]


def _special_call(name: str, draw: Draw, models, tmp: Path):
    """The calls with their own checks, and the sizes past every practical limit."""
    import korvane_irt as irt

    value = int(draw.rng.integers(1 << 30))
    if name == "wide_codes":
        data = draw.wide()
        what = draw.pick(["as_responses", "as_responses", "fit", "dif"])
        if what == "as_responses":
            kw = {"missing": draw.pick([None, 2**40, 2**31, [2**31, 9]])} if draw.chance(0.4) else {}
            if draw.chance(0.4):
                kw["model"] = draw.pick(["2pl", "graded", "gpcm", "nominal"])
            return "wide_codes.as_responses", _as_responses_checked, (data,), kw
        if what == "fit":
            return "wide_codes.fit", irt.fit, (data, draw.pick(["graded", "gpcm", "nominal", "rsm", "2pl"])), \
                {"max_iter": 3, "n_quadpts": 11, "se": False}
        n = len(data)
        return "wide_codes.dif", irt.dif, (data, np.arange(n) % 2), _dif_options(draw)
    if name == "session_json":
        model = models[draw.pick(["2pl", "1pl", "3pl", "graded"])]
        rules = {"seed": int(draw.rng.integers(1000))}
        if draw.chance(0.3):
            rules["max_items"] = int(draw.pick([2, 3, 4]))
        if draw.chance(0.2):
            rules["randomesque"] = 3
        if draw.chance(0.2):
            rules["selection"] = draw.pick(["kl", "random", "mepv", "mlwi"])
        if draw.chance(0.2):
            rules["estimator"] = draw.pick(["map", "wle", "ml"])
        tamper = draw.pick(SESSION_TAMPERS)
        return f"session_json[{tamper}]", _session_round_trip, \
            (model, rules, int(draw.pick([0, 1, 2, 3, 5])), tamper, value), {}
    if name == "bank_file":
        tamper = draw.pick(BANK_TAMPERS)
        kind = draw.pick(["2pl", "1pl", "3pl", "graded"])
        return f"bank_file[{kind}, {tamper}]", _bank_round_trip, (models[kind], tmp, tamper, value), {}
    if name == "save_target":
        target = draw.pick(SAVE_TARGETS)
        kind = draw.pick(["2pl", "1pl", "3pl", "graded"])
        return f"save_target[{kind}, {target}]", _save_checked, (models[kind], tmp, target, value), {}
    if name == "huge":
        big = draw.pick(HUGE)
        model = models[draw.pick(["2pl", "graded", "3pl"])]
        what = draw.pick(["next_item", "cat_session", "simulate_cat.max_items", "simulate_cat.bins",
                          "simulate_cat.replications"])
        if what == "next_item":
            return f"huge.next_item(max_items={big})", irt.next_item, (model,), \
                {"items": [], "responses": [], "max_items": big}
        if what == "cat_session":
            return f"huge.cat_session(max_items={big})", _session_run, (model, {"max_items": big, "seed": 1}, 4), {}
        theta = draw.rng.normal(size=int(draw.pick([5, 40])))
        if what == "simulate_cat.max_items":
            return f"huge.simulate_cat(max_items={big})", irt.simulate_cat, (model, theta), {"max_items": big}
        if what == "simulate_cat.bins":
            return f"huge.simulate_cat(bins={big})", irt.simulate_cat, (model, theta), \
                {"bins": big, "max_items": 3}
        return f"huge.simulate_cat(replications={big})", irt.simulate_cat, (model,), \
            {"grid": [0.0], "replications": big, "max_items": 2}
    long = models["long"]
    # more persons than items for a fit; fewer for the statistics of a given model
    data = np.asarray(long.simulate(draw.rng.normal(size=int(draw.pick([10, 40]))), seed=value % 1000))
    what = draw.pick(["model_fit", "local_dependence", "person_fit", "reliability", "score", "fit", "next_item"])
    if what in ("model_fit", "local_dependence", "person_fit", "reliability"):
        return f"long_test.{what}", getattr(irt, what), (long, data), {}
    if what == "score":
        return "long_test.score", long.score, (data, draw.pick(["eap", "ml", "wle", "eapsum"])), {}
    if what == "fit":
        data = np.asarray(long.simulate(draw.rng.normal(size=400), seed=value % 1000))
        return "long_test.fit", irt.fit, (data, draw.pick(["2pl", "1pl"])), {"max_iter": 3, "se": draw.chance(0.5)}
    return "long_test.next_item", irt.next_item, (long,), {"items": [0, 1], "responses": [1, 0]}


def _codes_past_int32(data, missing) -> bool:
    """Whether ``data`` hold a numeric code above the int32 range that is not a missing code."""
    values = data.to_numpy() if hasattr(data, "to_numpy") else data
    skip = missing if isinstance(missing, list) else [missing]
    for v in np.asarray(values, dtype=object).ravel().tolist():
        if isinstance(v, (int, float)) and not isinstance(v, bool) and np.isfinite(v) and v > INT32_MAX \
                and v not in skip:
            return True
    return False


def _as_responses_checked(data, **kw):
    import korvane_irt as irt

    out = irt.as_responses(data, **kw)
    if _codes_past_int32(data, kw.get("missing")):
        raise Fault("as_responses took a code above the int32 range; it must refuse it, never wrap it")
    return out


def _session_run(model, rules, n_answers):
    """A session of up to ``n_answers`` answers (a simulated examinee of ability 0), and its JSON round trip."""
    import korvane_irt as irt

    session = irt.CATSession(model, **rules)
    row = np.asarray(model.simulate(np.zeros(1), seed=rules.get("seed", 0)))[0]
    for _ in range(n_answers):
        step = session.next()
        if step.stop:
            break
        session.answer(step.item, row[step.item].item())
    render(irt.CATSession.from_json(session.to_json(), model).next())
    return session


def _tamper_session(text: str, tamper: str, model, value: int) -> tuple[str, str | None]:
    """The saved session with one field changed, and what from_json must refuse in it (None: it may take it)."""
    state = json.loads(text)
    rules, done = state["rules"], state["administered"]
    names = list(model.item_names)
    if tamper == "seed":
        rules["seed"] = [None, "7", 1.5][value % 3]
        reason = f"the seed {rules['seed']!r}"
    elif tamper == "theta_history" and done:
        old = state["theta_history"][-1]  # a float, or a string for an infinite ML estimate
        state["theta_history"][-1] = old + 0.125 if isinstance(old, float) else 0.125
        reason = "a forged estimate in its history"
    elif tamper == "se_history" and done:
        old = state["se_history"][0]
        state["se_history"][0] = old * 1.5 if isinstance(old, float) else 0.5
        reason = "a forged SE in its history"
    elif tamper == "nan_history" and done:
        state["theta_history"][0] = float("nan")
        reason = "a NaN estimate in its history"
    elif tamper == "response_code" and done:
        state["responses"][0] = 99
        reason = "a code the item does not have"
    elif tamper == "item_range" and done:
        done[0] = len(names) + 5
        reason = "an item the bank does not have"
    elif tamper == "duplicate" and len(done) >= 2:
        done[1] = done[0]
        reason = "an item answered twice"
    elif tamper == "extra_response":
        state["responses"].append(1)
        reason = "more responses than items"
    elif tamper == "bank":
        state["bank"] = "0" * 32
        reason = "another bank's fingerprint"
    elif tamper == "format":
        state["format"] = "korvane_irt.Other"
        reason = "another format"
    elif tamper == "version":
        state["version"] = 99
        reason = "a newer version"
    elif tamper == "unknown_rule":
        rules["model"] = "2pl"
        reason = "the unknown rule 'model'"
    elif tamper == "rule_value":
        rules["selection"] = "nope"
        reason = "the selection rule 'nope'"
    elif tamper == "enemies" and len(done) >= 2:
        rules["enemies"] = [[names[done[0]], names[done[1]]]]
        reason = "answers that break an enemy set"
    elif tamper == "past_stop" and len(done) >= 2:
        rules["max_items"] = len(done) - 1
        reason = "answers after its stopping rule was met"
    elif tamper == "truncated":
        return text[: value % len(text)], "a truncated text"
    elif tamper == "deep":
        return text.replace('"rules": {', '"rules": {"nest": ' + "[" * 1000 + "]" * 1000 + ", ", 1), \
            "nesting 1000 deep"
    elif tamper == "huge_max_items":
        rules["max_items"] = HUGE[value % len(HUGE)]
        reason = None
    elif tamper == "content_lists":
        rules["content"] = {"areas": [[j % 2] for j in range(len(names))], "targets": {"0": 1, "1": 1}}
        reason = None
    else:  # none, or a change that needs answers the session does not have
        return text, None
    return json.dumps(state), reason


def _session_round_trip(model, rules, n_answers, tamper, value):
    """A session saved, changed by ``tamper`` and restored: refused when changed, the same when intact."""
    import korvane_irt as irt

    session = _session_run(model, rules, n_answers)
    text, refuse = _tamper_session(session.to_json(), tamper, model, value)
    try:
        restored = irt.CATSession.from_json(text, model)
    except irt.KorvaneIRTError as exc:
        if text == session.to_json():
            raise Fault(f"from_json refused an intact saved session: {exc}") from None
        raise
    if refuse:
        raise Fault(f"from_json took a saved session with {refuse}")
    if text == session.to_json():
        if repr(restored.next()) != repr(session.next()):
            raise Fault("a restored session does not continue as the saved one: "
                        f"{restored.next()!r} against {session.next()!r}")
        if restored.next().stop:
            try:
                restored.answer(0, 1)
            except irt.KorvaneIRTError:
                pass
            else:
                raise Fault("answer() was taken after the test stopped")
    render(restored.next())
    return restored


def _bank_round_trip(model, folder: Path, tamper: str, value: int):
    """A saved model file with one field changed, loaded: refused when its fields disagree, the same when intact."""
    import korvane_irt as irt

    path = folder / "bank.json"
    model.save(path)
    text = path.read_text()
    state = json.loads(text)
    items = state["items"]
    dichotomous = isinstance(state.get("dichotomous"), dict)
    fit = state.get("fit") if isinstance(state.get("fit"), dict) else None
    reason = None
    target = path
    if tamper == "guessing" and dichotomous:
        state["dichotomous"]["guessing"][0] = [1.5, -0.5, 1.0][value % 3]
        reason = f"a guessing of {state['dichotomous']['guessing'][0]}"
    elif tamper == "se_irt" and isinstance(items[0].get("se_irt"), list):
        items[0]["se_irt"].append(0.1)
        reason = "an se_irt longer than its parameters"
    elif tamper == "flags" and fit and isinstance(fit.get("flags"), list):
        fit["flags"].append("")
        reason = "more flags than items"
    elif tamper == "covariance" and isinstance(state.get("covariance"), dict):
        state["covariance"]["matrix"].pop()
        reason = "a covariance matrix short of a row"
    elif tamper == "parameters" and dichotomous:
        items[0]["parameters"][0] += 0.5
        reason = "item parameters that disagree with the dichotomous arrays"
    elif tamper == "item_model" and dichotomous:
        items[0]["model"] = "graded"
        reason = "an item of another model than the file's kind"
    elif tamper == "kind":
        state["kind"] = "xyz"
        reason = "the kind 'xyz'"
    elif tamper == "categories":
        items[0]["categories"] = items[0]["categories"][:-1] + [2**31]
        reason = "a code above the int32 range"
    elif tamper == "n_quadpts" and fit and "n_quadpts" in fit:
        fit["n_quadpts"] = 10**9
        reason = "10**9 quadrature points"
    elif tamper == "drop_item" and (dichotomous or fit or state.get("covariance")) and len(items) > 1:
        items.pop()
        reason = "fewer items than its other fields"
    elif tamper == "unknown_key":
        state["surprise"] = 1
        reason = "an unknown key"
    elif tamper == "version":
        state["format_version"] = 99
        reason = "a newer format version"
    elif tamper == "nan":
        items[0]["parameters"][0] = float("nan")
        reason = "a NaN parameter"
    elif tamper == "closed_early":  # cut after an item and closed: valid JSON that may or may not be a whole bank
        state = {k: state[k] for k in ("format", "format_version", "package_version", "kind") if k in state}
        state["items"] = items[:-1]
    if tamper not in ("none", "symlink", "fifo", "repeated_key", "deep", "truncated", "many_items"):
        text = json.dumps(state, indent=1)
    if tamper == "many_items":  # one item more than a file may hold
        from korvane_irt import bankfile

        n = bankfile.MAX_ITEMS + 1
        head = {k: v for k, v in state.items() if k not in ("items", "covariance", "fit", "dichotomous")}
        if "dichotomous" in state:  # the per-item arrays as long as the items
            arrays = state["dichotomous"]
            head["dichotomous"] = {k: v[:1] * n if isinstance(v, list) else v for k, v in arrays.items()} \
                if isinstance(arrays, dict) else arrays
        item = json.dumps({k: v for k, v in items[0].items() if k != "name"})[1:]
        text = json.dumps(head)[:-1] + ', "items": [' + \
            ",".join(f'{{"name": "i{k}", {item}' for k in range(n)) + "]}"
        reason = f"more than {bankfile.MAX_ITEMS:,} items"
    if tamper == "repeated_key":
        text, reason = text.replace("{", '{"kind": "2pl", ', 1), "a repeated key"
    elif tamper == "deep":
        text, reason = text.replace("{", '{"nest": ' + "[" * 1000 + "]" * 1000 + ", ", 1), "nesting 1000 deep"
    elif tamper == "truncated":
        text, reason = text[: value % len(text)], "a truncated text"
    path.write_text(text)
    if tamper == "symlink":
        target = folder / "link.json"
        target.symlink_to(path)
    elif tamper == "fifo":  # no writer: reading it would wait for ever
        target = folder / "fifo.json"
        os.mkfifo(target)
        reason = "a FIFO"
    try:
        loaded = irt.load_model(target)
    except irt.KorvaneIRTError as exc:
        if tamper == "none":
            raise Fault(f"load_model refused an intact file: {exc}") from None
        raise
    if reason:
        raise Fault(f"load_model took a bank file with {reason}")
    if tamper == "none":
        _same_model(model, loaded, "a saved and loaded model")
    return loaded


def _same_model(model, other, what: str) -> None:
    grid = np.linspace(-3, 3, 7)
    if list(model.item_names) != list(other.item_names) or not np.array_equal(
            np.asarray(model.probability(grid)), np.asarray(other.probability(grid))):
        raise Fault(f"{what} gives other probabilities")


def _save_checked(model, folder: Path, target: str, value: int):
    """save to a new, existing or linked file (mode kept, links kept) or a FIFO, folder or bad path (refused)."""
    import korvane_irt as irt

    mode = [0o600, 0o640, 0o644][value % 3]
    path, other = folder / "model.json", folder / "target.json"
    final = path
    if target == "existing":
        path.write_text("old")
        os.chmod(path, mode)
    elif target == "symlink":
        other.write_text("old")
        os.chmod(other, mode)
        path.symlink_to(other)
        final = other
    elif target == "dangling":
        path.symlink_to(other)
        final = other
    elif target == "fifo":
        os.mkfifo(path)
    elif target == "folder":
        path.mkdir()
    elif target == "link_to_folder":
        (folder / "sub").mkdir()
        path.symlink_to(folder / "sub")
    elif target == "loop":
        path.symlink_to(other)
        other.symlink_to(path)
    elif target == "nul":
        path = folder / "mo\x00del.json"
    elif target == "no_folder":
        path = folder / "absent" / "model.json"
    before = set(os.listdir(folder))
    try:
        model.save(str(path) if value % 2 else path)
        saved = True
    except irt.KorvaneIRTError as exc:
        if target in ("new", "existing", "symlink"):
            raise Fault(f"save refused a writable {target} target: {exc}") from None
        saved = False
    made = set(os.listdir(folder)) - before
    if made - ({final.name} if saved else set()):
        raise Fault(f"save left {sorted(made)} in the folder")
    if target == "fifo" and not stat.S_ISFIFO(os.lstat(path).st_mode):
        raise Fault("save replaced a FIFO")
    if not saved:
        return None
    if target in ("fifo", "folder", "link_to_folder", "loop", "nul", "no_folder"):
        raise Fault(f"save wrote to a {target.replace('_', ' ')} target")
    if target in ("symlink", "dangling") and not path.is_symlink():
        raise Fault("save replaced the link instead of writing to its target")
    info = os.stat(final)
    if not stat.S_ISREG(info.st_mode):
        raise Fault("save left no regular file")
    expected = mode if target in ("existing", "symlink") else 0o600
    if target != "dangling" and stat.S_IMODE(info.st_mode) != expected:
        raise Fault(f"save gave the file mode {oct(stat.S_IMODE(info.st_mode))}, not {oct(expected)}")
    _same_model(model, irt.load_model(final), "a saved and loaded model")
    return None


def render(result, depth: int = 0) -> None:
    """Print a result as a user would: repr, str and its .table (and those of the results it holds)."""
    repr(result)
    str(result)
    table = getattr(result, "table", None)
    if table is not None:
        repr(table)
        str(table)
    if depth == 0 and isinstance(result, (tuple, list)):
        for part in result[:4]:
            render(part, 1)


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
    signal.signal(signal.SIGALRM, _alarm)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        signal.alarm(CALL_SECONDS)
        try:
            result = fn(*args, **kw)
            try:
                render(result)
            except Hang:
                raise
            except BaseException as exc:  # noqa: BLE001 - a result must print, whatever it holds
                return f"{desc}: printing the result raised {type(exc).__module__}.{type(exc).__name__}: " \
                    f"{str(exc)[:300]}"
        except Fault as exc:
            return f"{desc}: {exc}"
        except Hang:
            return f"{desc}: no return after {CALL_SECONDS} s"
        except irt.KorvaneIRTError:
            pass
        except BaseException as exc:  # noqa: BLE001 - any other type is the fault reported
            return f"{desc}: foreign {type(exc).__module__}.{type(exc).__name__}: {str(exc)[:300]}"
        finally:
            signal.alarm(0)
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


def _alarm(signum, frame):
    raise Hang()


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
        signal.signal(signal.SIGALRM, _alarm)
        signal.alarm(CALL_SECONDS)
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("error")  # a foreign warning shows its traceback too
                warnings.simplefilter("always", irt.DataWarning)
                result = fn(*args, **kw)
                print("returned; printed:")
                print(repr(result)[:2000])
                render(result)
        except BaseException:  # noqa: BLE001
            traceback.print_exc()
        finally:
            signal.alarm(0)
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
    parser.add_argument("--start", type=int, default=None,
                        help="first call number (default: a random one, printed)")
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
    if opts.start is None:  # a new stretch of calls on every run
        opts.start = int.from_bytes(os.urandom(4), "little") >> 1
    print(f"fuzz_irt: calls from {opts.start} (repeat this run with --start {opts.start})", flush=True)
    start, done, failures = opts.start, 0, 0
    while (opts.calls is None or done < opts.calls) and (deadline is None or time.monotonic() < deadline):
        count = opts.batch if opts.calls is None else min(opts.batch, opts.calls - done)
        # a batch that would outlast the deadline is cut short by the child's own clock
        env = dict(os.environ, KORVANE_IRT_FUZZ_KEEP_GOING="1" if opts.keep_going else "", KORVANE_IRT_FUZZ_DEADLINE=str(time.time() + (deadline - time.monotonic()))
                   if deadline is not None else "")
        try:
            # the child stops at the deadline after its current call, which the alarm ends after CALL_SECONDS
            limit = CHILD_TIMEOUT if deadline is None else \
                min(CHILD_TIMEOUT, deadline - time.monotonic() + 2 * CALL_SECONDS + 60)
            out = subprocess.run([sys.executable, __file__, "--child", str(start), str(count)],
                                 capture_output=True, text=True, timeout=limit, env=env)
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
