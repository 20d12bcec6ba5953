"""The C++ unit tests of the internals (built from the project's CMake file
once per state of the sources), the generator's raw stream checked against
NumPy's PCG64, and the Python port of exp, log and log1p checked bit for bit
against the C++."""

import hashlib
import math
import os
import shutil
import struct
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import elementary as el

ROOT = Path(__file__).resolve().parent.parent


def source_key():
    """Hash of everything the unit-test build reads, of the interpreter and of the extra CMake options."""
    digest = hashlib.sha256(sys.executable.encode())
    digest.update(os.environ.get("KORVANE_TEST_CMAKE_ARGS", "").encode())
    files = [ROOT / "CMakeLists.txt", *sorted((ROOT / "src").rglob("*")), *sorted((ROOT / "tests" / "cpp").rglob("*"))]
    for path in files:
        if path.is_file():
            digest.update(str(path.relative_to(ROOT)).encode())
            digest.update(path.read_bytes())
    return digest.hexdigest()[:16]


@pytest.fixture(scope="module")
def unit_tests():
    # One build directory per state of the sources: a run with unchanged
    # sources reuses the executable instead of compiling again.
    build = ROOT / "build" / "unit-tests" / source_key()
    executable = build / "korvane_unit_tests"
    if executable.exists():
        return executable
    if shutil.which("cmake") is None:
        pytest.fail("cmake is needed to build the C++ unit tests (pip install '.[test]')")
    generator = ["-G", "Ninja"] if shutil.which("ninja") else []
    # KORVANE_TEST_CMAKE_ARGS adds options, e.g. -DKORVANE_SIMD=OFF for the
    # build without the x86 vector paths.
    extra = os.environ.get("KORVANE_TEST_CMAKE_ARGS", "").split()
    subprocess.run(
        ["cmake", "-S", str(ROOT), "-B", str(build), *generator, "-DKORVANE_UNIT_TESTS=ON",
         f"-DPython_EXECUTABLE={sys.executable}", *extra],
        check=True, capture_output=True,
    )
    subprocess.run(["cmake", "--build", str(build)], check=True, capture_output=True)
    return executable


def test_cpp_unit_tests(unit_tests):
    out = subprocess.run([str(unit_tests)], capture_output=True, text=True)
    assert out.returncode == 0, out.stdout + out.stderr
    assert out.stdout.strip().endswith("0 failed")


@pytest.mark.parametrize("seed", [0, 12345, 2**63 + 11])
def test_pcg64_stream_matches_numpy(unit_tests, seed):
    bitgen = np.random.PCG64(seed)
    state = bitgen.state["state"]
    expected = bitgen.random_raw(1000)
    out = subprocess.run(
        [str(unit_tests), "pcg", str(state["state"]), str(state["inc"]), "1000"],
        capture_output=True, text=True, check=True,
    )
    got = np.array([int(v) for v in out.stdout.split()], dtype=np.uint64)
    assert np.array_equal(got, expected)


def _special_and_random_arguments():
    rng = np.random.default_rng(7)
    edges = [0.0, -0.0, math.inf, -math.inf, math.nan, 1.0, -1.0, 2.0, 0.5, 5e-324, -5e-324, 1e-310,
             2.2250738585072014e-308, 1.7976931348623157e308, el.EXP_MAX, el.EXP_MIN,
             float.fromhex("-0x1.2bec4p-2"), float.fromhex("0x1.a827ap-2"), math.sqrt(2.0), 2.0**53]
    near = [math.nextafter(x, d) for x in edges for d in (-math.inf, math.inf)]
    random_bits = rng.integers(0, 2**64, size=30000, dtype=np.uint64).view(np.float64)
    ranges = [(-800, 800), (-1.5, 2.0), (-0.5, 0.5), (-0.2929, -0.2928), (0.41421, 0.414215), (1.0, 1e6)]
    uniform = np.concatenate([rng.uniform(lo, hi, 10000) for lo, hi in ranges])
    return [float(x) for x in [*edges, *near, *random_bits, *uniform]]


def _bits(x):
    return struct.unpack("<Q", struct.pack("<d", x))[0]


def test_python_port_of_elementary_functions_matches_bit_for_bit(unit_tests):
    xs = _special_and_random_arguments()
    out = subprocess.run([str(unit_tests), "elementary"], input="\n".join(f"{_bits(x):x}" for x in xs),
                         capture_output=True, text=True, check=True).stdout.split()
    assert len(out) == 3 * len(xs)
    for i, x in enumerate(xs):
        for name, port, want in zip(("exp", "log", "log1p"), (el.exp, el.log, el.log1p), out[3 * i:3 * i + 3]):
            got = port(x)
            want_value = struct.unpack("<d", struct.pack("<Q", int(want, 16)))[0]
            assert _bits(got) == int(want, 16) or (math.isnan(got) and math.isnan(want_value)), (
                f"{name}({x!r}): port {got!r}, C++ {want_value!r}")


def test_module_calls_no_library_exp_or_log():
    import korvane

    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is needed to list the module's imported symbols")
    out = subprocess.run([nm, "-D", "--undefined-only", korvane.__file__], capture_output=True, text=True,
                         check=True).stdout
    imported = {line.split()[-1].split("@")[0] for line in out.splitlines() if line.strip()}
    assert not imported & {"exp", "log", "log1p", "expf", "logf", "log1pf", "__exp_finite", "__log_finite"}


# Kernels with vector code, on inputs sized around the vector widths and
# blocks (37 items: register tiles, one-vector tiles and a scalar tail of
# item pairs; 150 persons: more than one block of persons with a partial
# one; 41 and 61 nodes: a partial chunk of nodes; a NaN theta in the LD
# chi-square).  The script prints one
# .npy file name per result.
_VECTOR_KERNELS = """
import sys
import numpy as np
import korvane

rng = np.random.default_rng(8)
n, m = 150, 37
theta = rng.normal(size=n)
a, b = rng.uniform(0.5, 2.0, m), rng.normal(size=m)
r = (rng.random((n, m)) < 1 / (1 + np.exp(-a * (theta[:, None] - b)))).astype(np.int32)
r[rng.random(r.shape) < 0.1] = -1
r[3] = -1
out = {}
with_nan = theta.copy()
with_nan[7] = np.nan  # a person whose probabilities are NaN takes the branching loop
out["ld"] = korvane.compute_ld_chi2_matrix(r, with_nan, a, b)
r[5, ::3] = 2
out["q3"] = korvane.compute_q3_matrix(r, theta, a, b)
out["resid"] = korvane.compute_standardized_residuals(r, theta, a, b)
for i, v in enumerate(korvane.compute_fit_statistics(r, theta, a, b)):
    out[f"fit{i}"] = v
for q in (41, 61):
    nodes = np.linspace(-4, 4, q)
    weights = np.exp(-nodes**2 / 2)
    weights /= weights.sum()
    out[f"ll{q}"] = korvane.compute_log_likelihoods_2pl(r, nodes, a, b)
    post, marginal = korvane.e_step_complete(r, nodes, weights, a, b, 0.0, 1.0)[:2]
    out[f"post{q}"], out[f"marginal{q}"] = post, marginal
    rc, nc = korvane.compute_expected_counts_parallel(r, post)
    out[f"r{q}"], out[f"n{q}"] = rc, nc
    for i, v in enumerate(korvane.compute_eap_scores(r, nodes, weights, a, b)):
        out[f"eap{q}_{i}"] = v
    for i, v in enumerate(korvane.m_step_dichotomous_parallel(r, post, nodes, a, b, 20, 1e-8, (0.1, 5.0),
                                                              (-5.0, 5.0), 0.5, 0.01)):
        out[f"mstep{q}_{i}"] = v
for i, v in enumerate(korvane.compute_wle_scores(r, a, b, -4.0, 4.0, 1e-8)):
    out[f"wle{i}"] = v
for i, v in enumerate(korvane.em_fit_2pl(r, 21, 5, 0.0)):
    if isinstance(v, np.ndarray):
        out[f"em{i}"] = v
for name, v in out.items():
    np.save(f"{sys.argv[1]}/{name}.npy", np.asarray(v, dtype=np.float64))
    print(name)
"""


def _vector_kernel_results(directory, path):
    directory.mkdir()
    env = dict(os.environ)
    if path is not None:
        env["KORVANE_VECTOR_PATH"] = path
    out = subprocess.run([sys.executable, "-c", _VECTOR_KERNELS, str(directory)], env=env, capture_output=True,
                         text=True, check=True, timeout=600)
    return {name: np.load(directory / f"{name}.npy") for name in out.stdout.split()}


@pytest.mark.parametrize("path", ["generic", "avx2", "avx512"])
def test_every_vector_path_gives_the_same_bits(tmp_path, path):
    # A path this build or processor lacks falls back to the best one there;
    # the comparison then holds trivially.
    from helpers import same_bits

    best = _vector_kernel_results(tmp_path / "best", None)
    forced = _vector_kernel_results(tmp_path / path, path)
    assert forced.keys() == best.keys()
    for name in best:
        assert same_bits(forced[name], best[name]), name


# Which folders of src/ a file in each place may include from.  The core
# types and the shared numerics must build without Python (they are the
# korvane_core library the C++ unit tests link); a unit reaches the frame and
# the shared code, never another unit, so each area compiles on its own.
LAYERS = {
    "core": {"core"},
    "utils": {"core", "utils"},
    "frame": {"core", "utils", "frame"},
    "unit": {"core", "utils", "frame"},
    # korvane_irt._kernels: its own units on the shared code and the frame;
    # nothing else includes them.
    "irt": {"core", "utils", "frame", "irt"},
}


def include_violations(root):
    bad = []
    for path in sorted(root.rglob("*.[ch]pp")):
        rel = path.relative_to(root)
        layer = rel.parts[0] if len(rel.parts) > 1 else "unit"
        for n, line in enumerate(path.read_text().splitlines(), 1):
            line = line.strip()
            if not line.startswith('#include "'):
                continue
            target = line.split('"')[1]
            folder = target.split("/")[0] if "/" in target else "unit"
            if folder not in LAYERS[layer]:
                bad.append(f"{rel}:{n} includes {target}")
    return bad


def test_sources_keep_their_layers(tmp_path):
    assert include_violations(ROOT / "src") == []
    # The check itself sees a util that reaches into the frame and a unit that
    # includes another unit.
    (tmp_path / "utils").mkdir()
    (tmp_path / "utils" / "x.hpp").write_text('#include "frame/binding.hpp"\n#include "core/types.hpp"\n')
    (tmp_path / "scoring.cpp").write_text('#include "estep.cpp"\n#include "frame/binding.hpp"\n')
    assert include_violations(tmp_path) == ["scoring.cpp:1 includes estep.cpp", "utils/x.hpp:1 includes frame/binding.hpp"]


def test_irt_sources_are_reached_by_nothing_else(tmp_path):
    # The private module's sources may use the frame and each other; a
    # kernel unit, the frame or a util that includes them is a violation.
    (tmp_path / "irt").mkdir()
    (tmp_path / "frame").mkdir()
    (tmp_path / "irt" / "module.cpp").write_text('#include "frame/binding.hpp"\n#include "irt/table_kernels.hpp"\n')
    (tmp_path / "irt" / "table_kernels.cpp").write_text('#include "utils/posterior.hpp"\n#include "estep.cpp"\n')
    (tmp_path / "frame" / "frame.cpp").write_text('#include "irt/table_kernels.hpp"\n')
    (tmp_path / "scoring.cpp").write_text('#include "irt/table_kernels.hpp"\n')
    assert include_violations(tmp_path) == [
        "frame/frame.cpp:1 includes irt/table_kernels.hpp",
        "irt/table_kernels.cpp:2 includes estep.cpp",
        "scoring.cpp:1 includes irt/table_kernels.hpp",
    ]
