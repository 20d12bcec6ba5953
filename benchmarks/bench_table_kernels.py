"""The table kernels of korvane_irt._kernels against the machine's limit and NumPy.

    python3 benchmarks/bench_table_kernels.py

Two problems, built the same way in every process:

- estep: 200,000 persons x 60 items of 5 categories x 61 nodes (5 % missing),
  for table_estep, table_posterior and table_summary;
- information: 200,000 persons x 60 dichotomous 2PL items x 61 nodes, for
  table_information with the two 2PL scores per item.

Each kernel is timed with 1 and 2 threads (in child processes: the pool's
size is fixed when it starts).  The limit is the kernel's floating-point
operations over the measured add throughput of 2 cores plus its
exponentials at the measured cost of NumPy's vectorised exp, halved for two
cores (benchmarks/limits.py explains both measurements).  Operations counted:

- table_estep: one add per answered item and node for the log posterior,
  the node sum of the marginal, one add per answered item and node for the
  counts; one exponential per person and node;
- table_information: the same log posterior, one add per node for every pair
  of a person's active slots (states away from each item's most frequent
  one) and per active slot, a multiply and an add per node for each score
  mean, a multiply and an add for each entry of the upper triangle of g g^T;
  one exponential per person and node.

The best NumPy formulation of table_estep (one-hot design matrix, BLAS
products on the same cores, 10,000 persons at a time) is timed in this
process and compared for agreement.
"""

import os
import subprocess
import sys
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from common import best_time  # noqa: E402

N, J, Q = 200_000, 60, 61


def estep_problem():
    rng = np.random.default_rng(11)
    categories = np.full(J, 5)
    offsets = np.concatenate([[0], np.cumsum(categories)]).astype(np.int64)
    nodes = np.linspace(-6, 6, Q)
    log_prior = -nodes**2 / 2
    log_prior -= np.logaddexp.reduce(log_prior)
    # Graded-response-like table: cumulative logits at ordered thresholds.
    a = rng.uniform(0.7, 2.0, J)
    thresholds = np.sort(rng.normal(size=(J, 4)), axis=1)
    cum = 1 / (1 + np.exp(-a[:, None, None] * (nodes[None, None, :] - thresholds[:, :, None])))  # J x 4 x Q
    upper = np.concatenate([np.ones((J, 1, Q)), cum], axis=1)
    lower = np.concatenate([cum, np.zeros((J, 1, Q))], axis=1)
    table = np.log(np.maximum(upper - lower, 1e-300)).reshape(J * 5, Q)
    theta = rng.normal(size=N)
    u = rng.random((N, J))
    p_above = 1 / (1 + np.exp(-a[None, :, None] * (theta[:, None, None] - thresholds[None])))  # N x J x 4
    codes = (u[:, :, None] < p_above).sum(axis=2).astype(np.int32)
    codes[rng.random(codes.shape) < 0.05] = -1
    return codes, table, offsets, log_prior, nodes


def information_problem():
    rng = np.random.default_rng(12)
    nodes = np.linspace(-6, 6, Q)
    log_prior = -nodes**2 / 2
    log_prior -= np.logaddexp.reduce(log_prior)
    a, b = rng.uniform(0.7, 2.0, J), rng.normal(size=J)
    p = 1 / (1 + np.exp(-a[:, None] * (nodes[None, :] - b[:, None])))  # J x Q
    theta = rng.normal(size=N)
    codes = (rng.random((N, J)) < 1 / (1 + np.exp(-a * (theta[:, None] - b)))).astype(np.int32)
    offsets = np.arange(0, 2 * J + 1, 2, dtype=np.int64)
    table = np.empty((2 * J, Q))
    table[0::2], table[1::2] = np.log1p(-p), np.log(p)
    scores = np.zeros((2 * J, Q, 2))
    for k in (0, 1):
        residual = k - p
        scores[k::2, :, 0] = residual * (nodes - b[:, None])  # d/da
        scores[k::2, :, 1] = -residual * a[:, None]  # d/db
    param_index = np.arange(2 * J, dtype=np.int64).reshape(J, 2)
    return codes, table, offsets, log_prior, scores, param_index


def calls():
    import korvane_irt._kernels as K

    e = estep_problem()
    i = information_problem()
    return {
        "table_estep": lambda: K.table_estep(*e[:4]),
        "table_posterior": lambda: K.table_posterior(*e[:4]),
        "table_summary": lambda: K.table_summary(*e),
        "table_information": lambda: K.table_information(*i),
    }


def child(name):
    fn = calls()[name]
    fn()
    print(best_time(fn, min_repeat=3))


def timed(name, threads):
    env = dict(os.environ, KORVANE_NUM_THREADS=str(threads))
    out = subprocess.run([sys.executable, __file__, "--child", name], env=env, capture_output=True, text=True,
                         check=True)
    return float(out.stdout.split()[-1])


def numpy_estep(codes, table, offsets, log_prior, chunk=10_000):
    """One-hot design X (persons x table rows, plus a zero row that missing
    responses point at): log posterior X @ table + prior, counts X^T @ W,
    both BLAS products."""
    R = table.shape[0]
    padded = np.vstack([table, np.zeros((1, table.shape[1]))])
    counts = np.zeros_like(padded)
    loglik = np.empty(codes.shape[0])
    rows = np.where(codes >= 0, offsets[:-1][None, :] + codes, R)
    for s in range(0, codes.shape[0], chunk):
        r = rows[s:s + chunk]
        X = np.zeros((r.shape[0], R + 1))
        np.put_along_axis(X, r, 1.0, axis=1)
        lp = X @ padded + log_prior
        m = lp.max(axis=1, keepdims=True)
        np.subtract(lp, m, out=lp)
        np.exp(lp, out=lp)
        total = lp.sum(axis=1, keepdims=True)
        loglik[s:s + chunk] = (m + np.log(total))[:, 0]
        lp /= total
        counts += X.T @ lp
    return loglik, counts[:R]


def main():
    import limits

    adds_per_s = limits.add_throughput(2)
    exp_s = limits.exp_seconds()
    print(f"machine: {adds_per_s / 1e9:.1f} G adds/s on 2 cores, {exp_s * 1e9:.2f} ns per NumPy exp (one core)")

    e = estep_problem()
    i = information_problem()
    ans_e = int(np.count_nonzero(e[0] >= 0))
    estep_ops = 2 * ans_e * Q + N * Q
    summary_ops = ans_e * Q + N * Q + 4 * N * Q
    # Active slots: states other than each item's most frequent one.
    codes_i = i[0]
    ones = (codes_i == 1).sum(axis=0)
    ref_one = ones > (N - ones)
    active = np.where(ref_one[None, :], codes_i != 1, codes_i != 0).sum(axis=1).astype(np.int64)
    pairs = int((active * (active - 1) // 2).sum())
    P = 2 * J
    ans_i = int(np.count_nonzero(codes_i >= 0))
    info_ops = ans_i * Q + N * Q + (pairs + int(active.sum())) * Q + 2 * ans_i * 2 * Q + 2 * N * P * (P + 1) // 2
    exps = N * Q

    def limit(ops):
        return ops / adds_per_s + exps * exp_s / 2

    rows = [("table_estep", estep_ops), ("table_posterior", ans_e * Q + N * Q), ("table_summary", summary_ops),
            ("table_information", info_ops)]
    print(f"\n{'kernel':<20}{'1 thread':>10}{'2 threads':>11}{'limit':>9}{'ratio':>7}   operations")
    for name, ops in rows:
        t1, t2 = timed(name, 1), timed(name, 2)
        lim = limit(ops)
        print(f"{name:<20}{t1 * 1e3:>8.0f}ms{t2 * 1e3:>9.0f}ms{lim * 1e3:>7.0f}ms{t2 / lim:>7.2f}   "
              f"{ops / 1e9:.2f} G flops + {exps / 1e6:.1f} M exp")
    print(f"(information: {pairs / N:.0f} active slot pairs per person of {J * (J - 1) // 2} item pairs)")

    import korvane_irt._kernels as K

    t_np = best_time(lambda: numpy_estep(*e[:4]), min_repeat=2, max_repeat=3)
    ll_np, counts_np = numpy_estep(*e[:4])
    ll_k, counts_k = K.table_estep(*e[:4])
    t_k = timed("table_estep", 2)
    print(f"\ntable_estep, best NumPy (one-hot BLAS products): {t_np * 1e3:.0f} ms, "
          f"korvane {t_k * 1e3:.0f} ms on 2 threads: {t_np / t_k:.1f}x")
    print(f"  agreement: loglik {np.abs(ll_np - ll_k).max():.1e}, counts {np.abs(counts_np - counts_k).max():.1e}")


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--child":
        child(sys.argv[2])
    else:
        main()
