"""The Dask path against one process on the same two cores.

    python3 benchmarks/bench_dask.py               # scoring 5,000,000 x 50, fit 2,000,000 x 50
    python3 benchmarks/bench_dask.py --scale 0.1   # both ten times fewer persons

Scoring: EAP on 61 nodes of every person.  Calibration: 10 E-steps of the
2PL fit (no standard errors).  "one process" runs in a child process with the
kernels on 2 threads; "dask" is a LocalCluster of 2 worker processes with one
thread each (KORVANE_NUM_THREADS=1), the responses simulated on the workers
by chunks (the same matrix as in the child, since simulation is seeded per
person) and kept there.  Reported: wall time (per E-step for the fit), the
ratio dask / one process, the peak resident memory of every worker and of
the child, and the scheduler's share of each E-step: wall time minus the
busiest worker's compute time, from Dask's task stream.

This module has no CASES for benchmarks/run.py (which times single kernels
against NumPy); run it directly.
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import subprocess
import sys
import time
import warnings
from pathlib import Path

import numpy as np

CASES: list = []  # see the docstring

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "python"))

N_ITEMS = 50
N_NODES = 61
FIT_ITERATIONS = 10


def _model():
    import korvane_irt as irt

    rng = np.random.default_rng(2026)
    return irt.IRTModel.from_parameters(rng.uniform(0.6, 2.0, N_ITEMS), rng.normal(0.0, 1.0, N_ITEMS))


def _abilities(n: int, seed: int) -> np.ndarray:
    return np.random.default_rng(seed).normal(size=n)


def _peak_mb() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def child(task: str, n: int) -> None:
    """One process: simulate, then time the task; prints JSON."""
    import korvane_irt as irt

    model = _model()
    if task == "score":
        X = model.simulate(_abilities(n, 1), seed=1)
        t0 = time.perf_counter()
        model.score(X, method="eap", n_quadpts=N_NODES)
        seconds = time.perf_counter() - t0
        steps = 1
    else:
        X = model.simulate(_abilities(n, 2), seed=2)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            t0 = time.perf_counter()
            fitted = irt.fit(X, "2pl", max_iter=FIT_ITERATIONS, tol=1e-14, loglik_tol=1e-16, se=False)
            seconds = time.perf_counter() - t0
        steps = fitted.n_iter
    print(json.dumps({"seconds": seconds, "steps": steps, "peak_mb": _peak_mb()}))


def one_process(task: str, n: int) -> dict:
    env = dict(os.environ, KORVANE_NUM_THREADS="2", PYTHONPATH=str(ROOT / "python"))
    out = subprocess.run([sys.executable, __file__, "--child", task, str(n)], env=env,
                         capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def _busy_seconds(stream: list[dict]) -> dict[str, float]:
    busy: dict[str, float] = {}
    for task in stream:
        for ss in task.get("startstops", ()):
            if ss["action"] == "compute":
                busy[task["worker"]] = busy.get(task["worker"], 0.0) + ss["stop"] - ss["start"]
    return busy


def on_dask(task: str, n: int, chunk: int) -> dict:
    """Time the task on a fresh LocalCluster (so the workers' peak memory belongs to it)."""
    from distributed import Client, LocalCluster

    os.environ["KORVANE_NUM_THREADS"] = "1"  # inherited by the worker processes
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                      silence_logs=40) as cluster, Client(cluster) as client:
        return _on_cluster(client, task, n, chunk)


def _on_cluster(client, task: str, n: int, chunk: int) -> dict:
    import dask.array as da
    from distributed import get_task_stream, wait

    import korvane_irt as irt
    from korvane_irt import distributed as kd

    model = _model()
    estep_walls: list[float] = []
    theta = da.from_array(_abilities(n, 1 if task == "score" else 2), chunks=chunk)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # the abilities travel in the graph, once
        X = model.simulate(theta, seed=1 if task == "score" else 2).persist()
        wait(X)
    with get_task_stream(client) as ts:
        t0 = time.perf_counter()
        if task == "score":
            scores = model.score(X, method="eap", n_quadpts=N_NODES)
            da.compute(scores.theta, scores.se)
            steps = 1
        else:
            # time every distributed E-step (graph, scheduling, chunk E-steps, reduction, gather)
            reduce = kd._reduce

            def timed(*args, **kwargs):
                t = time.perf_counter()
                try:
                    return reduce(*args, **kwargs)
                finally:
                    estep_walls.append(time.perf_counter() - t)

            kd._reduce = timed
            try:
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    fitted = irt.fit(X, "2pl", max_iter=FIT_ITERATIONS, tol=1e-14, loglik_tol=1e-16, se=False)
            finally:
                kd._reduce = reduce
            steps = fitted.n_iter
        seconds = time.perf_counter() - t0
    busy = _busy_seconds(ts.data)
    peaks = client.run(_peak_mb)
    return {
        "seconds": seconds,
        "steps": steps,
        "busiest": max(busy.values()) if busy else 0.0,
        "estep_walls": estep_walls,
        "peaks": sorted(peaks.values()),
        "chunk_mb": chunk * N_ITEMS * 4 / 2**20,
        "posterior_mb": chunk * N_NODES * 8 / 2**20,
        "share_mb": n * N_ITEMS * 4 / 2 / 2**20,
    }


def report(label: str, n: int, single: dict, dist: dict) -> None:
    per_single = single["seconds"] / single["steps"]
    per_dist = dist["seconds"] / dist["steps"]
    overhead = (dist["seconds"] - dist["busiest"]) / dist["steps"]
    unit = "per E-step" if dist["steps"] > 1 else "total"
    if dist["estep_walls"]:
        # the chunk E-steps are the only work of the workers during the fit
        walls = dist["estep_walls"]
        overhead = (sum(walls) - dist["busiest"]) / len(walls)
    print(f"{label} ({n:,} x {N_ITEMS}, {N_NODES} nodes)")
    print(f"  one process, 2 threads : {per_single:8.3f} s {unit}  ({single['steps']} steps), "
          f"peak memory {single['peak_mb']:7.0f} MB")
    print(f"  dask, 2 workers x 1 thr: {per_dist:8.3f} s {unit}  ({dist['steps']} steps), "
          f"ratio {per_dist / per_single:5.2f}")
    if dist["estep_walls"]:
        walls = dist["estep_walls"]
        print(f"  distributed E-step     : {sum(walls) / len(walls):8.3f} s wall, of which scheduler, transfer "
              f"and imbalance {overhead:6.3f} s ({100 * overhead / (sum(walls) / len(walls)):.0f} %); "
              f"M-step and EM on the client {(dist['seconds'] - sum(walls)) / dist['steps']:6.3f} s per E-step")
    else:
        print(f"  scheduler, transfer and imbalance: {overhead:6.3f} s")
    print(f"  worker peak memory     : {', '.join(f'{p:.0f} MB' for p in dist['peaks'])} "
          f"(each holds ~{dist['share_mb']:.0f} MB of responses; one chunk {dist['chunk_mb']:.0f} MB "
          f"of responses, {dist['posterior_mb']:.0f} MB of posterior)", flush=True)


def main(argv: list[str]) -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--scale", type=float, default=1.0, help="fraction of the persons (default 1)")
    parser.add_argument("--only", choices=["score", "fit"], help="run one of the two cases")
    args = parser.parse_args(argv)
    n_score = int(5_000_000 * args.scale)
    n_fit = int(2_000_000 * args.scale)

    if args.only in (None, "score"):
        single = one_process("score", n_score)
        dist = on_dask("score", n_score, chunk=max(1, n_score // 20))
        report("EAP scoring", n_score, single, dist)
    if args.only in (None, "fit"):
        single = one_process("fit", n_fit)
        dist = on_dask("fit", n_fit, chunk=max(1, n_fit // 20))
        report("2PL calibration", n_fit, single, dist)


if __name__ == "__main__":
    if len(sys.argv) >= 4 and sys.argv[1] == "--child":
        child(sys.argv[2], int(sys.argv[3]))
    else:
        main(sys.argv[1:])
