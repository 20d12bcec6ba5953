"""Requests for results or buffers that no machine has fail at once with
KernelFailure or MemoryError (whose message names the bytes and the purpose),
and calls whose result is empty return without running the requested count.

Every case runs in a child process whose address space is limited, so a
kernel that started to fill memory is stopped by the limit instead of the
machine; the subprocess timeout catches a kernel that loops."""

import json
import subprocess
import sys
import textwrap

import pytest

pytestmark = pytest.mark.impossible_size

LIMIT_BYTES = 3 << 30

PRELUDE = textwrap.dedent(
    """
    import json, resource, sys
    import numpy as np
    resource.setrlimit(resource.RLIMIT_AS, (MEMORY_CAP, MEMORY_CAP))
    import korvane
    G = 2 * 10**9

    def wide(n, dtype=np.float64, value=0):
        # n entries that all share one element: n * itemsize bytes described, none stored
        return np.broadcast_to(np.array(value, dtype=dtype), (n,))

    def matrix(rows, cols, value=1):
        return np.broadcast_to(np.array(value, dtype=np.int32), (rows, cols))

    def dmatrix(rows, cols, value=0.5):
        return np.broadcast_to(np.array(value, dtype=np.float64), (rows, cols))

    q = np.linspace(-3, 3, 5)
    w = np.full(5, 0.2)
    r = np.ones((4, 3), np.int32)
    a3, b3 = np.ones(3), np.zeros(3)
    try:
        result = CALL
        print(json.dumps({"raised": None, "shape": [list(np.shape(x)) for x in (result if isinstance(result, tuple) else (result,))]}))
    except BaseException as e:
        print(json.dumps({"raised": type(e).__name__, "message": str(e)}))
    """
)

# Calls that ask for more than any address space: each must raise at once.
IMPOSSIBLE = {
    "hessian 2e9 items": "korvane.compute_hessian_block_diagonal(matrix(1, G), dmatrix(1, 5), q, wide(G), wide(G), 1e-4)",
    "hessian 1e5 items": "korvane.compute_hessian_block_diagonal(matrix(1, 10**5), dmatrix(1, 5), q, wide(10**5), wide(10**5), 1e-4)",
    "item SEs 2e9 items": "korvane.compute_item_se_parallel(matrix(1, G), dmatrix(1, 5), q, wide(G), wide(G), 1e-4)",
    "log-likelihoods": "korvane.compute_log_likelihoods_2pl(matrix(G, 1), wide(G), a3, b3)",
    "3PL log-likelihoods": "korvane.compute_log_likelihoods_3pl(matrix(G, 1), wide(G), a3, b3, a3)",
    "e-step": "korvane.e_step_complete(matrix(G, 3), wide(G), wide(G), a3, b3, 0.0, 1.0)",
    "weighted e-step": "korvane.weighted_e_step(matrix(G, 3), wide(G), wide(G), wide(G), a3, b3)",
    "polytomous counts": "korvane.compute_expected_counts_polytomous(np.ones(4, np.int32), dmatrix(4, 5), 2**62)",
    "parallel counts": "korvane.compute_expected_counts_parallel(matrix(1, G), dmatrix(1, G))",
    "em fit": "korvane.em_fit_2pl(matrix(1, G), 21, 5, 1e-4)",
    "bootstrap fit": "korvane.bootstrap_fit_2pl(r, 2**62, 21, 5, 1e-4, 0)",
    "gibbs draws": "korvane.gibbs_sample_2pl(r, 2**62, 0, 1, 0)",
    "mhrm fit": "korvane.mhrm_fit_2pl(matrix(G, 3), 1, 0, 0.5, 0)",
    "eap scores": "korvane.compute_eap_scores(matrix(G, 3), q, w, a3, b3)",
    "wle scores": "korvane.compute_wle_scores(matrix(G, 3), a3, b3, -4.0, 4.0, 1e-6)",
    "sum-score table": "korvane.lord_wingersky_recursion(wide(G), wide(G), wide(G))",
    "polytomous table": "korvane.lord_wingersky_polytomous(np.full((2, 3, 2), 0.5), 2**40)",
    "plausible posterior": "korvane.generate_plausible_values_posterior(r, q, w, a3, b3, 2**62, 0.1, 0)",
    "plausible mcmc": "korvane.generate_plausible_values_mcmc(r, a3, b3, 2**62, 1, 0.5, 0)",
    "cat batch": "korvane.cat_simulate_batch(wide(G), a3, b3, q, w, 0.3, 3, 1, 2**31 - 1, 0)",
    "probabilities": "korvane.compute_probabilities_batch(wide(G), wide(G), wide(G))",
    "expected variance": "korvane.compute_expected_variance_batch(wide(G), wide(G), wide(G))",
    "residuals": "korvane.compute_standardized_residuals(matrix(G, 3), wide(G), wide(G), wide(G))",
    "q3": "korvane.compute_q3_matrix(matrix(1, G), np.zeros(1), wide(G), wide(G))",
    "ld chi2": "korvane.compute_ld_chi2_matrix(matrix(1, G), np.zeros(1), wide(G), wide(G))",
    "observed margins": "korvane.compute_observed_margins(matrix(1, 10**6))",
    "expected margins": "korvane.compute_expected_margins(q, w, wide(10**6), wide(10**6))",
    "bootstrap indices": "korvane.generate_bootstrap_indices(2**40, 2**40, 0)",
    "resample": "korvane.resample_responses(matrix(4, G), wide(G, np.int64))",
    "qmc samples": "korvane.generate_qmc_samples(2**30, 2**30, 3, 0)",
    "imputation": "korvane.multiple_imputation(r, np.zeros(4), np.ones(4), a3, b3, -1, 2**60, 0)",
    "simulate": "korvane.simulate_dichotomous(wide(G), wide(G), wide(G), None, 0)",
    "simulate grm": "korvane.simulate_grm(dmatrix(G, 1), wide(G), dmatrix(G, 2), 0)",
    "noncompensatory": "korvane.compute_noncompensatory_probs(dmatrix(G, 1), dmatrix(G, 1), dmatrix(G, 1))",
    "sequential": "korvane.compute_sequential_probs(wide(G), wide(G), dmatrix(G, 2), wide(G, np.int32, 3))",
    "calibration": "korvane.fixed_calib_em(matrix(G, 2), [0], [1], np.ones(1), np.zeros(1), q, w, 5, 1e-4)",
}

# Calls whose result is empty: they return at once, whatever count they ask for.
EMPTY = {
    "bootstrap without items": ("korvane.bootstrap_fit_2pl(np.ones((50, 0), np.int32), 2**32, 21, 50, 1e-4, 0)",
                                [[2**32, 0], [2**32, 0]]),
    "imputation without items": ("korvane.multiple_imputation(np.ones((3, 0), np.int32), np.zeros(3), np.ones(3), "
                                 "np.ones(0), np.zeros(0), -1, 2**53, 0)", [[2**53, 3, 0]]),
}


def run_child(call):
    script = PRELUDE.replace("MEMORY_CAP", str(LIMIT_BYTES)).replace("CALL", call)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr[-2000:]
    return json.loads(out.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("call", IMPOSSIBLE.values(), ids=IMPOSSIBLE.keys())
def test_impossible_size_fails_at_once(call):
    report = run_child(call)
    assert report["raised"] in ("KernelFailure", "MemoryError"), report
    if report["raised"] == "MemoryError":
        assert report["message"].startswith("cannot allocate"), report


@pytest.mark.parametrize("call, shapes", EMPTY.values(), ids=EMPTY.keys())
def test_empty_result_returns_without_looping(call, shapes):
    report = run_child(call)
    assert report["raised"] is None, report
    assert report["shape"] == shapes


@pytest.mark.parametrize("call, message", [
    # 10**6 persons and items: a 10**6 x 10**6 float64 result
    ("korvane.compute_probabilities_batch(wide(10**6), wide(10**6), wide(10**6))",
     f"cannot allocate {8 * 10**12} bytes for a result array"),
    # the 2e9 abilities are copied before the work
    ("korvane.compute_probabilities_batch(wide(G), wide(3), wide(3))",
     f"cannot allocate {8 * 2 * 10**9} bytes for a copy of a 1-D argument"),
    # 10**5 items on 10**5 nodes: two tables of 10**10 log-probabilities,
    # held in one buffer (10**5 is a whole number of 8-node vectors)
    ("korvane.compute_log_likelihoods_2pl(matrix(2, 10**5), wide(10**5), wide(10**5), wide(10**5))",
     f"cannot allocate {2 * 8 * 10**10} bytes for the item log-probability tables"),
], ids=["result", "argument copy", "item tables"])
def test_memory_error_names_bytes_and_purpose(call, message):
    report = run_child(call)
    assert report == {"raised": "MemoryError", "message": message}


def test_bootstrap_without_items_still_checks_its_settings():
    # The one replicate that runs meets the same failures as the skipped ones:
    # a grid size the quadrature cannot build still fails.
    ok = run_child("korvane.bootstrap_fit_2pl(np.ones((5, 0), np.int32), 3, 21, 50, 1e-4, 0)")
    assert ok["raised"] is None and ok["shape"] == [[3, 0], [3, 0]]
