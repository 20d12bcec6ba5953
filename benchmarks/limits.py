"""The hot kernels against the best NumPy formulation and the machine's limit.

    python3 benchmarks/limits.py            # the seven kernels, WLE, the 1M x 50 EM fit
    python3 benchmarks/limits.py eap q3     # only rows whose name contains a word

For each kernel: korvane on 2 threads (and on 1, for the speed-up), the best
NumPy formulation of benchmarks/bench_*.py (BLAS products on the same 2
cores), and a limit estimate

    limit = adds / (measured add throughput of 2 cores)
          + exponentials * (measured time of one vectorised NumPy exp) / 2

with the kernel's additions and exponentials counted from its inputs (the
counts are written out at each row below).  The add throughput is measured
by benchmarks/add_throughput.c (independent vector additions, all cores
busy), compiled here with -march=native; the exp cost by np.exp on an array
in cache.  The limit ignores loads, stores and every other operation, so it
is a floor, not a target that can be reached.

The machine is shared: every figure is the best of several runs, and the
ratios move by 10-30 % between runs while other work is running.
"""

import json
import os
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import korvane  # noqa: E402
from common import best_time  # noqa: E402


# ---- machine figures ----


def add_throughput(threads=2):
    """Additions per second of `threads` cores: the best of three runs with
    all of them busy and of `threads` times three one-core runs (on a shared
    machine the cores are rarely both free at once; their capacity is what
    the limit needs)."""
    exe = Path(tempfile.gettempdir()) / "korvane_add_throughput"
    if not exe.exists() or exe.stat().st_mtime < (HERE / "add_throughput.c").stat().st_mtime:
        subprocess.run(["cc", "-O2", "-march=native", "-ffp-contract=off", "-pthread",
                        str(HERE / "add_throughput.c"), "-o", str(exe)], check=True)
    def run(n):
        return float(subprocess.run([str(exe), str(n)], capture_output=True, text=True, check=True).stdout)

    return max(max(run(threads) for _ in range(3)), threads * max(run(1) for _ in range(3)))


def exp_seconds():
    """Seconds per value of NumPy's vectorised exp (one core, in cache)."""
    x = np.random.default_rng(0).uniform(-20, 0, 4096)
    out = np.empty_like(x)
    t = best_time(lambda: [np.exp(x, out=out) for _ in range(100)], min_repeat=5)
    return t / (100 * x.size)


# ---- the kernels: setup, korvane call, best NumPy, operation counts ----


def rows():
    import bench_cat
    import bench_diagnostics
    import bench_estep
    import bench_estimation
    import bench_likelihood
    import bench_scoring

    def answered(r):
        return int(np.count_nonzero(r >= 0))

    def correct(r):
        return int(np.count_nonzero(r == 1))

    def counts_ll(d):
        n, q = answered(d["r"]), d["q"].size
        return n * q, 2 * d["r"].shape[1] * q

    def counts_estep(d):
        p, q = d["r"].shape[0], d["q"].size
        # row sums, prior, log-sum-exp sum; one exp per posterior entry
        return answered(d["r"]) * q + 2 * p * q, p * q

    def counts_counts(d):
        q = d["post"].shape[1]
        return (answered(d["r"]) + correct(d["r"])) * q, 0

    def counts_eap(d):
        p, q = d["r"].shape[0], d["q"].size
        # row sums, prior, log-sum-exp sum, mean, variance
        return answered(d["r"]) * q + 4 * p * q, p * q

    def counts_q3(d):
        p, m = d["r"].shape
        # one exp per residual; per pair and person the sums of r_j r_k, r_j, r_k, r_j^2, r_k^2, n
        return 6 * p * m * (m - 1) // 2, p * m

    def counts_em(d, iterations=100):
        p, m = d["r"].shape
        q = 41
        # per iteration: the E-step (as above) and the counts r and n
        adds = answered(d["r"]) * q + 2 * p * q + (answered(d["r"]) + correct(d["r"])) * q
        return iterations * adds, iterations * p * q

    def counts_cat(d, result):
        length = float(np.sum(result[2]))  # items given over all runs
        n_items, q = d["a"].size, d["q"].size
        # per step: information of every item (one exp each), the posterior
        # update (add, prior, sum, mean, variance) and one exp per node
        return length * (n_items + 5 * q), length * (n_items + q)

    em_iter = 100
    return [
        ("compute_log_likelihoods_2pl 20000x60x41, 10 % missing", bench_likelihood.setup,
         lambda d: korvane.compute_log_likelihoods_2pl(d["r"], d["q"], d["a"], d["b"]),
         bench_likelihood.best_2pl, lambda d, res: counts_ll(d)),
        ("e_step_complete, same", bench_estep.setup,
         lambda d: korvane.e_step_complete(d["r"], d["q"], d["w"], d["a"], d["b"], 0.0, 1.0),
         bench_estep.e_step_best, lambda d, res: counts_estep(d)),
        ("compute_expected_counts_parallel, same", bench_estep.setup,
         lambda d: korvane.compute_expected_counts_parallel(d["r"], d["post"]),
         bench_estep.counts_best, lambda d, res: counts_counts(d)),
        ("compute_eap_scores 100000x40x61", bench_scoring.setup_eap,
         lambda d: korvane.compute_eap_scores(d["r"], d["q"], d["w"], d["a"], d["b"]),
         bench_scoring.best_eap, lambda d, res: counts_eap(d)),
        ("compute_q3_matrix 5000x100", bench_diagnostics.pairs_setup,
         lambda d: korvane.compute_q3_matrix(d["r"], d["t"], d["a"], d["b"]),
         bench_diagnostics.best_q3, lambda d, res: counts_q3(d)),
        ("em_fit_2pl 5000x40, 41 nodes, 100 iterations", bench_estimation.setup_em,
         lambda d: korvane.em_fit_2pl(d["r"], 41, em_iter, 0.0),
         lambda d: bench_estimation.best_em(d, 41, em_iter, 0.0), lambda d, res: counts_em(d, em_iter)),
        ("cat_simulate_batch 2000x5, 300 items", bench_cat.setup, bench_cat.run_korvane,
         bench_cat.vectorised_simulation, counts_cat),
    ]


# ---- timing korvane in child processes (the pool size is fixed per process) ----


def child(kind, index):
    if kind == "row":
        name, setup, call, _, _ = rows()[int(index)]
        data = setup()
        call(data)
        print(json.dumps({"time": best_time(lambda: call(data), min_time=1.0, max_repeat=20, min_repeat=5)}))
    elif kind == "wle":
        import bench_scoring

        d = bench_scoring.setup_wle()
        call = lambda: korvane.compute_wle_scores(d["r"], d["a"], d["b"], *bench_scoring.WLE_BOUNDS,  # noqa: E731
                                                  bench_scoring.WLE_TOL)
        call()
        print(json.dumps({"time": best_time(call, min_time=1.0, min_repeat=5)}))
    elif kind == "bigem":
        n_persons, n_items, iterations = 1_000_000, 50, 20
        rng = np.random.default_rng(5)
        a, b = rng.uniform(0.7, 2.0, n_items), rng.uniform(-1.5, 1.5, n_items)
        r = np.empty((n_persons, n_items), np.int32)
        for s in range(0, n_persons, 50_000):  # in slices, so that no large temporary raises the peak
            theta = rng.normal(size=min(50_000, n_persons - s))
            p = 1.0 / (1.0 + np.exp(-a * (theta[:, None] - b)))
            r[s:s + theta.size] = rng.random(p.shape) < p
        del theta, p
        # resident memory now (not the peak so far, which the data generation may have raised)
        before = int(Path("/proc/self/statm").read_text().split()[1]) * os.sysconf("SC_PAGE_SIZE")
        t0 = time.perf_counter()
        korvane.em_fit_2pl(r, 41, iterations, 0.0)
        seconds = time.perf_counter() - t0
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
        print(json.dumps({"per_iteration": seconds / iterations, "extra_peak": peak - before,
                          "posterior": n_persons * 41 * 8, "before": before}))


def in_child(kind, index, threads):
    env = dict(os.environ, KORVANE_NUM_THREADS=str(threads))
    out = subprocess.run([sys.executable, __file__, "--child", kind, str(index)], env=env,
                         capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def ms(t):
    return f"{t * 1e3:.1f} ms"


def main(words):
    adds_per_s = add_throughput(2)
    exp_s = exp_seconds()
    print(f"measured: {adds_per_s / 1e9:.0f} G adds/s on 2 cores; NumPy exp {exp_s * 1e9:.2f} ns per value on one core")
    print("(shared machine: best of several runs; ratios move by 10-30 % between runs)\n")
    header = ("kernel, size", "korvane 2T", "best NumPy 2T", "NumPy / korvane", "limit", "korvane / limit",
              "1T / 2T")
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for index, (name, setup, call, best, counts) in enumerate(rows()):
        if words and not any(w in name for w in words):
            continue
        t2 = in_child("row", index, 2)["time"]
        t1 = in_child("row", index, 1)["time"]
        data = setup()
        result = call(data)
        best(data)
        tn = best_time(lambda: best(data), min_time=1.0, max_repeat=10, min_repeat=3)
        adds, exps = counts(data, result)
        limit = adds / adds_per_s + exps * exp_s / 2
        print(f"| {name} | {ms(t2)} | {ms(tn)} | {tn / t2:.2f} | {ms(limit)} | {t2 / limit:.1f} | {t1 / t2:.2f} |",
              flush=True)
    if not words or any(w in "wle" for w in words):
        import bench_scoring

        d = bench_scoring.setup_wle()
        t2 = in_child("wle", 0, 2)["time"]
        t1 = in_child("wle", 0, 1)["time"]
        golden = lambda: bench_scoring.wle_numpy(d, True)  # noqa: E731
        golden()
        tn = best_time(golden, min_time=1.0, min_repeat=3)
        print(f"\ncompute_wle_scores 20000x40, tol 1e-6: korvane 2T {ms(t2)}, 1T {ms(t1)}; vectorised NumPy "
              f"golden-section {ms(tn)}: NumPy / korvane {tn / t2:.2f} (2T), {tn / t1:.2f} (1T)")
    if not words or any(w in "bigem" for w in words):
        big = in_child("bigem", 0, 2)
        print(f"em_fit_2pl 1,000,000x50, 41 nodes, 20 iterations, 2T: {big['per_iteration']:.3f} s per iteration; "
              f"peak memory above the inputs {big['extra_peak'] / 2**20:.0f} MiB, posterior "
              f"{big['posterior'] / 2**20:.0f} MiB ({big['extra_peak'] / big['posterior']:.2f}x)")


if __name__ == "__main__":
    if len(sys.argv) >= 4 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3])
    else:
        main(sys.argv[1:])
