"""Simulated adaptive tests by design: korvane_irt.simulate_cat against catsim, catpie and adaptivetesting.

Run:  PYTHONPATH=python python benchmarks/bench_cat_designs.py [--quick]

Designs (2PL bank of 300 items, a ~ U(0.5, 2), b ~ N(0, 1); 1,000 examinees,
theta ~ N(0, 1); stop at SE <= 0.3 or 40 items):

- plain: maximum-information selection, maximum-likelihood estimates, no
  exposure control;
- randomesque+content: one of the 5 most informative items at random, and
  content balancing (Kingsbury-Zara) over 4 areas of 75 items with equal
  targets.  None of the peers balances content: they run randomesque alone,
  so their time is a lower bound of what the full design would cost them;
- scale (korvane only, no peer takes graded items or Sympson-Hetter): 100,000
  examinees (10,000 with --quick) on 1,000 items, 700 3PL and 300 graded with
  4 categories, 4 content areas, Sympson-Hetter exposure control at 0.2, EAP.

The peers are pure Python (about 0.01-0.3 s per simulated test), so they run
on the first examinees only (the subset sizes are printed); korvane runs all
1,000 and its time is the best of a few calls.  Times are seconds per
simulated test; the ratio is peer / korvane.  The floor of the plain design
counts the exponentials and additions of the direct formulation (below, at
plain_floor) at the exp cost and add throughput measured by
benchmarks/limits.py.

The machine is shared: ratios move by 10-30 % between runs.
"""

from __future__ import annotations

import contextlib
import importlib.metadata
import io
import os
import random
import sys
import time
from dataclasses import dataclass
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

try:
    import korvane_irt as irt
except ImportError:  # running from the source tree without an install
    sys.path.insert(0, str(HERE.parent / "python"))
    import korvane_irt as irt

from korvane_irt.errors import KorvaneIRTError  # noqa: E402

from common import best_time  # noqa: E402

N_ITEMS, N_EXAMINEES, N_AREAS = 300, 1_000, 4
SE_TARGET, MAX_ITEMS, RANDOMESQUE = 0.3, 40, 5
SCALE_3PL, SCALE_GRADED, SCALE_CATEGORIES, MAX_EXPOSURE = 700, 300, 4, 0.2
AIMS = {"plain": 1000.0, "randomesque+content": 300.0}

CASES: list = []  # a script with its own table: benchmarks/run.py has nothing to time here


@dataclass
class Run:
    """Final estimates of simulated tests and the seconds per test."""

    theta: np.ndarray
    theta_hat: np.ndarray
    length: np.ndarray
    seconds_per_test: float
    administered: list[np.ndarray] | None  # items of each test, when the result holds them


@dataclass
class Unavailable:
    reason: str


# ---- data ----


def bank_2pl() -> dict:
    rng = np.random.default_rng(11)
    a = rng.uniform(0.5, 2.0, N_ITEMS)
    b = rng.normal(0.0, 1.0, N_ITEMS)
    labels = [f"area{k + 1}" for k in range(N_AREAS)]
    areas = [str(s) for s in rng.permutation(np.repeat(labels, N_ITEMS // N_AREAS))]
    theta = rng.normal(0.0, 1.0, N_EXAMINEES)
    return {"a": a, "b": b, "areas": areas, "labels": labels, "theta": theta}


def scale_bank(n_examinees: int) -> dict:
    rng = np.random.default_rng(12)
    n = SCALE_3PL + SCALE_GRADED
    a = rng.uniform(0.5, 2.0, n)
    difficulty: list = list(rng.normal(0.0, 1.0, SCALE_3PL))
    difficulty += [sorted(rng.normal(0.0, 1.0, SCALE_CATEGORIES - 1)) for _ in range(SCALE_GRADED)]
    guessing = np.concatenate([rng.uniform(0.0, 0.25, SCALE_3PL), np.zeros(SCALE_GRADED)])
    families = ["3pl"] * SCALE_3PL + ["graded"] * SCALE_GRADED
    labels = [f"area{k + 1}" for k in range(N_AREAS)]
    areas = [str(s) for s in rng.permutation(np.repeat(labels, n // N_AREAS))]
    return {"a": a, "difficulty": difficulty, "guessing": guessing, "families": families, "areas": areas,
            "labels": labels, "theta": rng.normal(0.0, 1.0, n_examinees)}


def content_design(d: dict) -> dict:
    return {"areas": d["areas"], "targets": {label: 1.0 / N_AREAS for label in d["labels"]}, "method": "kz"}


# ---- korvane ----


def korvane_call(d: dict, design: str):
    model = irt.IRTModel.from_parameters(d["a"], d["b"])
    kwargs = dict(theta=d["theta"], estimator="ml", selection="mfi", se_target=SE_TARGET, max_items=MAX_ITEMS,
                  seed=1)
    if design == "randomesque+content":
        kwargs.update(exposure="randomesque", randomesque=RANDOMESQUE, content=content_design(d))
    return lambda: irt.simulate_cat(model, **kwargs)


def not_available(exc: Exception) -> Unavailable:
    return Unavailable(f"not available ({type(exc).__name__}: {str(exc).splitlines()[0][:90]})")


def run_korvane(d: dict, design: str) -> Run | Unavailable:
    call = korvane_call(d, design)
    try:
        result = call()  # warm-up: pool creation, first touch
    except (TypeError, NotImplementedError, KorvaneIRTError) as exc:
        return not_available(exc)
    seconds = best_time(call, min_time=1.0, max_repeat=5, min_repeat=3)
    given = getattr(result, "administered", None)
    administered = None if given is None else [row[row >= 0] for row in np.asarray(given)]
    return Run(np.asarray(result.theta), np.asarray(result.theta_hat), np.asarray(result.n_items),
               seconds / d["theta"].size, administered)


def run_scale(n_examinees: int) -> str:
    d = scale_bank(n_examinees)
    try:
        model = irt.IRTModel.from_parameters(d["a"], d["difficulty"], d["guessing"], model=d["families"])
        t0 = time.perf_counter()
        result = irt.simulate_cat(model, theta=d["theta"], estimator="eap", selection="mfi", se_target=SE_TARGET,
                                  max_items=MAX_ITEMS, exposure="sympson-hetter", max_exposure=MAX_EXPOSURE,
                                  content=content_design(d), seed=1)
        seconds = time.perf_counter() - t0
    except (TypeError, NotImplementedError, KorvaneIRTError) as exc:
        return f"korvane: {not_available(exc).reason}"
    rmse = float(np.sqrt(np.mean((np.asarray(result.theta_hat) - d["theta"]) ** 2)))
    text = (f"korvane: {n_examinees / seconds:,.0f} examinees/s ({seconds:.2f} s for {n_examinees:,}; the whole "
            f"call: Sympson-Hetter calibration runs and the final run); mean length "
            f"{np.mean(result.n_items):.1f}, RMSE {rmse:.3f}")
    given = getattr(result, "administered", None)
    if given is not None:
        given = np.asarray(given)
        exposure = np.bincount(given[given >= 0], minlength=len(d["families"])) / n_examinees
        text += (f", highest exposure rate {exposure.max():.3f} (target {MAX_EXPOSURE}), "
                 f"{content_gap(list(given), d['areas'], d['labels'])}")
    parameters = getattr(result, "exposure_parameters", None)
    if parameters is not None:
        k = np.asarray(parameters, dtype=float)
        text += f"; exposure parameters in [{k.min():.3f}, {k.max():.3f}]"
    return text


# ---- peers (run one examinee after the other on the first `subset` examinees) ----


def peer_run(d: dict, subset: int, simulate) -> Run:
    theta = d["theta"][:subset]
    with contextlib.redirect_stdout(io.StringIO()):  # catsim prints blank lines per run
        simulate(d, theta[:2])  # warm-up: imports, the peer's caches
        t0 = time.perf_counter()
        estimates, administered = simulate(d, theta)
    seconds = time.perf_counter() - t0
    length = np.array([len(x) for x in administered])
    return Run(theta, np.asarray(estimates, dtype=float), length, seconds / subset,
               [np.asarray(x, dtype=np.int64) for x in administered])


def catsim_simulate(randomesque: int):
    def simulate(d: dict, theta: np.ndarray):
        from catsim.estimation import NumericalSearchEstimator
        from catsim.initialization import FixedPointInitializer
        from catsim.item_bank import ItemBank
        from catsim.selection import MaxInfoSelector, RandomesqueSelector
        from catsim.simulation import Simulator
        from catsim.stopping import MinErrorStopper

        selector = MaxInfoSelector() if randomesque == 1 else RandomesqueSelector(randomesque)
        sim = Simulator(ItemBank(np.column_stack([d["a"], d["b"]])), theta, seed=1)
        sim.simulate(initializer=FixedPointInitializer(0.0), selector=selector, estimator=NumericalSearchEstimator(),
                     stopper=MinErrorStopper(SE_TARGET, max_items=MAX_ITEMS))
        return sim.latest_estimations, sim.administered_items

    return simulate


def catpie_simulate(randomesque: int):
    def simulate(d: dict, theta: np.ndarray):
        import catpie

        bank = [(float(a), float(b), 0.0, 1.0) for a, b in zip(d["a"], d["b"])]
        estimates, administered = [], []
        for i, t in enumerate(theta):
            out = catpie.randomCAT(float(t), bank, method="ML", startTheta=0.0,
                                   stop={"rule": ["precision", "length"], "thr": [SE_TARGET, MAX_ITEMS]},
                                   randomesque=randomesque, rng=random.Random(i).random, seed=i)
            estimates.append(out.finalTheta)
            administered.append(out.administered)
        return estimates, administered

    return simulate


def adaptivetesting_simulate(d: dict, theta: np.ndarray):
    from adaptivetesting.implementations import TestAssembler
    from adaptivetesting.math.estimators import MLEstimator
    from adaptivetesting.models import ItemPool, ResultOutputFormat, StoppingCriterion
    from adaptivetesting.simulation import Simulation

    np.random.seed(1)  # the package draws the simulated answers from NumPy's global generator
    estimates, administered = [], []
    for i, t in enumerate(theta):
        pool = ItemPool.load_from_list(b=list(d["b"]), a=list(d["a"]), c=[0.0] * N_ITEMS, d=[1.0] * N_ITEMS,
                                       ids=list(range(N_ITEMS)))
        test = TestAssembler(item_pool=pool, simulation_id="bench", participant_id=str(i),
                             ability_estimator=MLEstimator,
                             estimator_args={"prior": None, "optimization_interval": (-10, 10)},
                             true_ability_level=float(t), simulation=True)
        Simulation(test, ResultOutputFormat.PICKLE).simulate([StoppingCriterion.SE, StoppingCriterion.LENGTH],
                                                            [SE_TARGET, MAX_ITEMS])
        estimates.append(test.test_results[-1].ability_estimation)
        administered.append(list(range(len(test.test_results))))  # the length; item ids are not needed here
    return estimates, administered


def try_peer(d: dict, subset: int, simulate) -> Run | Unavailable:
    try:
        return peer_run(d, subset, simulate)
    except ImportError as exc:
        return Unavailable(f"not installed ({exc.name})")


# ---- quality, content and the floor ----


def quality(run: Run, n: int | None = None) -> str:
    est, true, length = run.theta_hat[:n], run.theta[:n], run.length[:n]
    finite = np.isfinite(est)
    rmse = float(np.sqrt(np.mean((est[finite] - true[finite]) ** 2)))
    extra = f", {np.count_nonzero(~finite)} infinite" if not finite.all() else ""
    return f"mean length {np.mean(length):5.2f}, RMSE {rmse:.3f}{extra} ({est.size} tests)"


def content_gap(administered: list | None, areas: list[str], labels: list[str]) -> str:
    """Mean over tests of the largest gap between an area's share of the test and its target."""
    if administered is None:
        return "content shares n/a (no administered items in the result)"
    code = {label: k for k, label in enumerate(labels)}
    area = np.array([code[s] for s in areas])
    gaps = []
    for items in administered:
        items = np.asarray(items)
        items = items[items >= 0]
        if items.size == 0:
            continue
        share = np.bincount(area[items], minlength=len(labels)) / items.size
        gaps.append(np.max(np.abs(share - 1.0 / len(labels))))
    return f"largest area share gap {np.mean(gaps):.3f} on average"


def plain_floor(lengths: np.ndarray) -> tuple[float, float, float]:
    """Seconds per test of the direct formulation's exponentials and additions.

    Before item k+1 (k = 0..L-1 answered): the information of each of the
    J - k remaining items at the estimate (one exp and 4 adds/multiplies each:
    p, p (1 - p), a^2 p (1 - p), the comparison).  After answer k: the ML
    estimate by Newton from the previous one, at least 2 iterations over the
    k answered items (one exp and 6 adds/multiplies each for the first and
    second derivative sums).  Loads, stores, the random draws and the
    branches are free, so this is a floor."""
    import limits

    adds_per_s = limits.add_throughput(2)
    exp_s = limits.exp_seconds()
    L = lengths.astype(np.float64)
    select = N_ITEMS * L - L * (L - 1) / 2  # sum over k of (J - k)
    newton = 2 * L * (L + 1) / 2  # 2 iterations, sum over k of k
    exps = select + newton
    adds = 4 * select + 6 * newton
    floor = float(np.mean(adds / adds_per_s + exps * exp_s / 2))  # 2 cores, as in limits.py
    return floor, adds_per_s, exp_s


# ---- report ----


def version(name: str) -> str:
    try:
        return importlib.metadata.version(name)
    except importlib.metadata.PackageNotFoundError:
        return "not installed"


def per_test(r: Run | Unavailable) -> str:
    return f"{r.seconds_per_test:.3g}" if isinstance(r, Run) else "n/a"


def ratio(peer: Run | Unavailable, kor: Run | Unavailable) -> str:
    if isinstance(peer, Run) and isinstance(kor, Run):
        return f"{peer.seconds_per_test / kor.seconds_per_test:,.0f}x"
    return "n/a"


def main(quick: bool) -> None:
    subsets = {"catsim": 50, "catpie": 50, "adaptivetesting": 10} if quick else \
        {"catsim": 100, "catpie": 100, "adaptivetesting": 50}
    n_scale = 10_000 if quick else 100_000
    d = bank_2pl()
    print(f"Adaptive-test designs: {N_ITEMS}-item 2PL bank, {N_EXAMINEES:,} examinees theta ~ N(0, 1), "
          f"SE <= {SE_TARGET} or {MAX_ITEMS} items, ML estimates")
    print(f"korvane_irt threads: KORVANE_NUM_THREADS={os.environ.get('KORVANE_NUM_THREADS', 'unset (default)')}; "
          f"peers: catsim {version('catsim')}, catpie {version('catpie')}, "
          f"adaptivetesting {version('adaptivetesting')}")
    print("peer subsets (first examinees, one run each): " + ", ".join(f"{k} {v}" for k, v in subsets.items()))
    print("catsim: NumericalSearchEstimator (bounded ML, Dodd's step for constant patterns), MaxInfoSelector / "
          "RandomesqueSelector(5), MinErrorStopper; catpie: randomCAT method='ML' (range -4..4), "
          "rules precision + length; adaptivetesting: TestAssembler with MLEstimator on (-10, 10), MFI\n")

    runs: dict[str, dict[str, Run | Unavailable]] = {}
    notes: dict[str, list[str]] = {}
    for design, k in (("plain", 1), ("randomesque+content", RANDOMESQUE)):
        row: dict[str, Run | Unavailable] = {"korvane": run_korvane(d, design)}
        row["catsim"] = try_peer(d, subsets["catsim"], catsim_simulate(k))
        row["catpie"] = try_peer(d, subsets["catpie"], catpie_simulate(k))
        if design == "plain":
            row["adaptivetesting"] = try_peer(d, subsets["adaptivetesting"], adaptivetesting_simulate)
            notes[design] = []
        else:
            row["adaptivetesting"] = Unavailable("no randomesque selection and no content balancing: not run")
            notes[design] = ["catsim and catpie lack content balancing (catpie's nextItem raises "
                             "NotImplementedError for cbControl): they run randomesque alone, so their times are "
                             "lower bounds of the full design"]
        runs[design] = row

    header = ("design", "korvane s/test", "catsim s/test", "catsim/korvane", "aim", "catpie s/test",
              "catpie/korvane", "adaptivetesting s/test", "adaptivetesting/korvane")
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for design, row in runs.items():
        kor = row["korvane"]
        aim = AIMS[design]
        met = ""
        if isinstance(kor, Run) and isinstance(row["catsim"], Run):
            met = " met" if row["catsim"].seconds_per_test / kor.seconds_per_test >= aim else " NOT met"
        cells = (design, per_test(kor), per_test(row["catsim"]), ratio(row["catsim"], kor), f">= {aim:,.0f}x{met}",
                 per_test(row["catpie"]), ratio(row["catpie"], kor), per_test(row["adaptivetesting"]),
                 ratio(row["adaptivetesting"], kor))
        print("| " + " | ".join(cells) + " |")
    print(f"| scale | {n_scale:,} examinees, 1,000 items: see below | | | | | | | |")
    for design, row in runs.items():
        for note in notes[design]:
            print(f"  {design}: {note}")
        for name, r in row.items():
            if isinstance(r, Unavailable):
                print(f"  {design}: {name}: {r.reason}")

    print("\nQuality (equal work): mean test length and RMSE of the final estimates against the true theta")
    for design, row in runs.items():
        kor = row["korvane"]
        for name, r in row.items():
            if not isinstance(r, Run):
                continue
            line = f"  {design:20s} {name:16s} {quality(r)}"
            if name != "korvane" and isinstance(kor, Run):
                line += f"; korvane on the same examinees: {quality(kor, r.theta.size)}"
            if design == "randomesque+content":
                line += f"; {content_gap(r.administered, d['areas'], d['labels'])}"
            print(line)

    print(f"\nScale: {SCALE_3PL} 3PL + {SCALE_GRADED} graded ({SCALE_CATEGORIES} categories) items, {N_AREAS} content "
          f"areas (KZ), Sympson-Hetter at {MAX_EXPOSURE}, EAP, SE <= {SE_TARGET} or {MAX_ITEMS} items, "
          f"{n_scale:,} examinees; no peer runs it (none takes graded items or Sympson-Hetter)")
    print("  " + run_scale(n_scale))

    plain = runs["plain"]
    source = next((r for r in (plain["korvane"], plain["catsim"]) if isinstance(r, Run)), None)
    if source is not None:
        floor, adds_per_s, exp_s = plain_floor(source.length)
        origin = "korvane's" if source is plain["korvane"] else "catsim's (korvane not available)"
        print(f"\nFloor of the plain design ({origin} test lengths; {adds_per_s / 1e9:.0f} G adds/s on 2 cores, "
              f"exp {exp_s * 1e9:.2f} ns per value on one core): {floor * 1e6:.2f} us per test")
        if isinstance(plain["korvane"], Run):
            print(f"  korvane {plain['korvane'].seconds_per_test * 1e6:.2f} us per test = "
                  f"{plain['korvane'].seconds_per_test / floor:.1f}x the floor")
        else:
            print("  korvane: not available, no distance to the floor")


if __name__ == "__main__":
    main("--quick" in sys.argv)
