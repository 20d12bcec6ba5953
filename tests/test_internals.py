"""The C++ unit tests of the internals (built from the project's CMake file
once per state of the sources) and the generator's raw stream checked
against NumPy's PCG64."""

import hashlib
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

ROOT = Path(__file__).resolve().parent.parent


def source_key():
    """Hash of everything the unit-test build reads, and of the interpreter."""
    digest = hashlib.sha256(sys.executable.encode())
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
    subprocess.run(
        ["cmake", "-S", str(ROOT), "-B", str(build), *generator, "-DKORVANE_UNIT_TESTS=ON",
         f"-DPython_EXECUTABLE={sys.executable}"],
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
