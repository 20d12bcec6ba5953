"""Random calls of every korvane function, in child processes.

    python tools/fuzz.py --seconds 120        # fuzz for two minutes
    python tools/fuzz.py --calls 20000        # or a fixed number of calls
    python tools/fuzz.py --replay 123456      # run call 123456 here, with its traceback

Call number s is built from numpy's default_rng(s) alone, so any failure is
replayed from its number.  Each argument is drawn for its parameter kind:
arrays of the right or a wrong dtype and number of dimensions, in C,
Fortran, sliced, reversed or zero-stride layout, with small shapes (0 to 6)
and values that include extreme integers, NaN and infinities; numbers,
pairs, sequences, None and objects of the wrong type.  A call passes when it
returns or raises one of the documented exception types (TypeError,
OverflowError, ValueError, KernelFailure, MemoryError) and leaves every
array argument unchanged.  A child that crashes, hangs or reports a
failure ends the run with the failing call number.
"""

import argparse
import json
import os
import resource
import subprocess
import sys
import time
import traceback
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

from function_table import FUNCTIONS  # noqa: E402

# Counts that set how long a call runs (iterations, replications, draws):
# drawn small, so that every call ends quickly.
LOOP_COUNTS = {"max_iter", "n_iter", "n_cycles", "burnin", "thin", "n_bootstrap", "n_imputations",
               "n_plausible", "n_replications", "max_items", "min_items", "n_samples", "n_persons",
               "n_factors", "min_valid_points"}
EXTREME_INT32 = [0, 1, -1, 2**31 - 1, -2**31, 2, 3, -9]
EXTREME_FLOAT = [0.0, -0.0, 1.0, -1.0, np.nan, np.inf, -np.inf, 1e308, -1e308, 5e-324, 1e-10]
DTYPES = {"I": np.int32, "L": np.int64, "B": np.bool_, "F": np.float64}
WRONG_DTYPES = [np.float32, np.int16, np.uint32, np.complex128, object]
CHILD_MEMORY = 2 << 30
CHILD_TIMEOUT = 120


def values(rng, dtype, shape):
    size = int(np.prod(shape))
    if dtype == np.float64:
        base = rng.normal(scale=2.0, size=size)
        special = rng.random(size) < 0.15
        base[special] = rng.choice(EXTREME_FLOAT, size=int(special.sum()))
        return base.reshape(shape)
    if dtype == np.bool_:
        return (rng.random(size) < 0.5).reshape(shape)
    if dtype in (np.int32, np.int64):
        base = rng.integers(-1, 3, size=size)
        special = rng.random(size) < 0.1
        base[special] = rng.choice(EXTREME_INT32, size=int(special.sum()))
        return base.astype(dtype).reshape(shape)
    return np.zeros(shape, dtype=dtype)


def layout(rng, arr):
    """The same values in a random memory layout."""
    choice = rng.integers(6)
    if arr.ndim == 0:
        return arr
    if choice == 1:
        return np.asfortranarray(arr)
    if choice == 2:  # every second element of a doubled array
        return np.repeat(arr, 2, axis=-1)[..., ::2]
    if choice == 3:
        return arr[::-1].copy()[::-1]
    if choice == 4 and arr.size:  # zero-stride broadcast of one element
        return np.broadcast_to(arr.reshape(-1)[:1].reshape((1,) * arr.ndim), arr.shape)
    return np.ascontiguousarray(arr)


def array_arg(rng, kind):
    letter, ndim = kind[0], int(kind[1])
    dtype = DTYPES[letter]
    roll = rng.random()
    if roll < 0.04:
        dtype = WRONG_DTYPES[rng.integers(len(WRONG_DTYPES))]
    elif roll < 0.07:
        ndim = int(rng.integers(0, 4))
    shape = tuple(int(rng.choice([0, 1, 2, 3, 4, 5, 6], p=[.08, .12, .2, .2, .16, .12, .12])) for _ in range(ndim))
    if letter == "F" and ndim == 3 and rng.random() < 0.5:
        shape = shape[:2] + (1,)
    if dtype is object:
        return np.empty(shape, dtype=object)
    arr = values(rng, dtype, shape)
    if rng.random() < 0.02:
        return arr.tolist()
    return layout(rng, arr)


def scalar_arg(rng, kind, name):
    roll = rng.random()
    if roll < 0.03:
        return ["text", None, [1, 2], 1.5j][rng.integers(4)]
    if kind == "f":
        return float(rng.choice(EXTREME_FLOAT + [0.5, 1e-6, 3.0, -4.0, 4.0]))
    if kind == "u":
        if name in LOOP_COUNTS or rng.random() < 0.6:
            return int(rng.integers(0, 6))
        return int(rng.choice([2**31, 2**32, 2**62, 2**63, 2**64 - 1, 2**64, -1, 25, 41, 1000]))
    if kind == "i":
        if name in LOOP_COUNTS:
            return int(rng.integers(-2, 6))
        return int(rng.choice(EXTREME_INT32 + [2**31, -2**31 - 1]))
    if kind == "p":
        n = 2 if rng.random() < 0.95 else int(rng.integers(0, 4))
        return tuple(float(rng.choice(EXTREME_FLOAT + [-5.0, 5.0, 0.1])) for _ in range(n))
    if kind == "s":
        return [int(v) for v in rng.integers(0, 6, size=int(rng.integers(0, 4)))]
    raise ValueError(kind)


def build_call(seed):
    rng = np.random.default_rng(seed)
    name, _, _, params = FUNCTIONS[rng.integers(len(FUNCTIONS))]
    args = []
    for pname, kind in params:
        base = kind.rstrip("?")
        if kind.endswith("?") and rng.random() < 0.3:
            args.append(None)
        elif base[0] in DTYPES and len(base) == 2:
            args.append(array_arg(rng, base))
        else:
            args.append(scalar_arg(rng, base, pname))
    return name, args


def snapshot(args):
    return [(k, np.array(a, copy=True)) for k, a in enumerate(args) if isinstance(a, np.ndarray)]


def run_one(korvane, allowed, seed):
    """None if call `seed` behaves, else a description of the fault."""
    name, args = build_call(seed)
    before = snapshot(args)
    try:
        getattr(korvane, name)(*args)
    except allowed:
        pass
    except BaseException as e:  # noqa: BLE001 - any other type is the fault reported
        return f"{name}: undocumented {type(e).__name__}: {e}"
    for k, copy in before:
        if not np.array_equal(copy, args[k], equal_nan=copy.dtype.kind in "fc"):
            return f"{name}: argument {k} was modified"
    return None


def child(start, count):
    resource.setrlimit(resource.RLIMIT_AS, (CHILD_MEMORY, CHILD_MEMORY))
    import korvane

    kernel_failure = None
    try:
        korvane.resample_responses(np.zeros((1, 1), np.int32), np.array([5], np.int64))
    except BaseException as e:  # noqa: BLE001
        kernel_failure = type(e)
    allowed = (TypeError, OverflowError, ValueError, MemoryError, kernel_failure)
    for seed in range(start, start + count):
        print(seed, flush=True)  # the last number printed names the call of a crash
        fault = run_one(korvane, allowed, seed)
        if fault:
            print(json.dumps({"seed": seed, "fault": fault}), flush=True)
            return 1
    return 0


def replay(seed):
    import korvane

    name, args = build_call(seed)
    print(f"call {seed}: korvane.{name}(")
    for a in args:
        text = repr(a) if not isinstance(a, np.ndarray) else (
            f"array(dtype={a.dtype}, shape={a.shape}, strides={a.strides}, values={a.tolist()!r})")
        print(f"    {text},")
    print(")")
    before = snapshot(args)
    try:
        result = getattr(korvane, name)(*args)
        print("returned", type(result).__name__)
    except BaseException:  # noqa: BLE001
        traceback.print_exc()
    for k, copy in before:
        if not np.array_equal(copy, args[k], equal_nan=copy.dtype.kind in "fc"):
            print(f"argument {k} was modified")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--calls", type=int, default=None)
    parser.add_argument("--seconds", type=float, default=None)
    parser.add_argument("--start", type=int, default=0, help="first call number")
    parser.add_argument("--batch", type=int, default=2000, help="calls per child process")
    parser.add_argument("--replay", type=int, default=None)
    parser.add_argument("--child", nargs=2, type=int, help=argparse.SUPPRESS)
    opts = parser.parse_args()
    if opts.child:
        return child(*opts.child)
    if opts.replay is not None:
        replay(opts.replay)
        return 0
    if opts.calls is None and opts.seconds is None:
        opts.calls = 10000
    deadline = time.monotonic() + opts.seconds if opts.seconds else None
    start, done = opts.start, 0
    while (opts.calls is None or done < opts.calls) and (deadline is None or time.monotonic() < deadline):
        count = opts.batch if opts.calls is None else min(opts.batch, opts.calls - done)
        try:
            out = subprocess.run([sys.executable, __file__, "--child", str(start), str(count)],
                                 capture_output=True, text=True, timeout=CHILD_TIMEOUT, env=os.environ.copy())
            stdout, code = out.stdout, out.returncode
        except subprocess.TimeoutExpired as e:
            stdout = e.stdout.decode() if isinstance(e.stdout, bytes) else (e.stdout or "")
            code = "timeout"
        lines = stdout.strip().splitlines()
        if code != 0:
            last = lines[-1] if lines else ""
            if last.startswith("{"):
                report = json.loads(last)
                print(f"FAIL call {report['seed']}: {report['fault']}")
                seed = report["seed"]
            else:
                seed = int(last) if last else start
                print(f"FAIL call {seed}: child ended with {code}")
                if not isinstance(code, str):
                    print(out.stderr[-3000:])
            print(f"replay: python {Path(__file__).relative_to(ROOT)} --replay {seed}")
            return 1
        start += count
        done += count
    print(f"fuzz: {done} calls over {len(FUNCTIONS)} functions passed (calls {opts.start}..{start - 1})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
