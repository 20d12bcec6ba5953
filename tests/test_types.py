"""Type checkers see the interface: mypy --strict accepts the examples and a
script using korvane and korvane_irt together, and rejects a call that
breaks a kernel's signature (so the stubs are really used, not Any)."""

import importlib.util
import os
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

import korvane

ROOT = Path(__file__).resolve().parent.parent

import numpy as np

# The examples are annotated against NumPy's own annotations from 2.3 on;
# older NumPy types linspace and the ufuncs' results as floating[Any], which
# --strict refuses where the kernels ask for float64 arrays.
NUMPY_TYPES = tuple(int(x) for x in np.__version__.split(".")[:2]) >= (2, 3)

pytestmark = [
    pytest.mark.skipif(importlib.util.find_spec("mypy") is None, reason="mypy is not installed"),
    pytest.mark.skipif(not NUMPY_TYPES, reason="NumPy before 2.3 annotates its results less precisely"),
]


@pytest.fixture(scope="module")
def cache(tmp_path_factory):
    return tmp_path_factory.mktemp("mypy-cache")


def mypy(cache, *targets, cwd=ROOT):
    """Runs mypy --strict as a user would: an installed korvane is found
    through its stub-only package; a build tree on PYTHONPATH (and the
    Python layer's source) through MYPYPATH.  Imported packages are
    analysed but their own errors silenced, as for any installed package."""
    site = {Path(p).resolve() for p in (sysconfig.get_paths()["purelib"], sysconfig.get_paths()["platlib"])}
    search = []
    for module in ("korvane", "korvane_irt"):
        found = importlib.util.find_spec(module)
        if found is None or found.origin is None:
            continue
        origin = Path(found.origin).resolve()
        where = origin.parent if module == "korvane" else origin.parent.parent
        if where not in site:
            search.append(str(where))
    env = dict(os.environ, MYPYPATH=os.pathsep.join(search))
    env.pop("PYTHONPATH", None)
    cmd = [sys.executable, "-m", "mypy", "--strict", "--follow-imports=silent", "--cache-dir", str(cache), "--python-executable", sys.executable,
           *map(str, targets)]
    return subprocess.run(cmd, cwd=cwd, env=env, capture_output=True, text=True)


# The Dask example calls dask and distributed, which ship no type
# information: under --strict every call into them is an untyped call, so it
# says nothing about korvane's own types and is left out.
UNTYPED_PEERS = {"dask_calibration.py"}


def test_examples_pass_mypy_strict(cache):
    out = mypy(cache, *sorted(p for p in (ROOT / "examples").glob("*.py") if p.name not in UNTYPED_PEERS))
    assert out.returncode == 0, out.stdout + out.stderr


def test_script_using_both_packages_passes_mypy_strict(cache):
    if importlib.util.find_spec("korvane_irt") is None:
        pytest.skip("korvane_irt is not importable")
    out = mypy(cache, ROOT / "tests" / "typing" / "uses_both.py")
    assert out.returncode == 0, out.stdout + out.stderr


# Calls a checker must refuse, one per line, with the error it reports.
WRONG = [
    ("korvane.em_fit_2pl(np.zeros((2, 2), np.int32), 41, 500)", 'Missing positional argument "tol"'),
    ("korvane.em_fit_2pl(np.zeros((2, 2), np.int32), 41, 500, tol='x')", 'incompatible type "str"'),
    ("a, b = korvane.em_fit_2pl(np.zeros((2, 2), np.int32), 41, 500, 1e-6)", "Too many values to unpack"),
    ("korvane.fixed_calib_em(np.zeros((2, 2), np.int32), [0], [1], np.ones(1), np.zeros(1), "
     "np.zeros(3), np.ones(3), 10, 1e-6, disc_bounds=[0.2, 5.0])", 'incompatible type "list[float]"'),
    ("x: str = korvane.cat_select_max_info(0.0, np.ones(2), np.zeros(2), np.ones(2, bool))",
     'incompatible types in assignment (expression has type "int"'),
    ("korvane.compute_q3_matrix(responses=None, theta=np.zeros(1), discrimination=np.ones(1), difficulty=np.ones(1))",
     'incompatible type "None"'),
]


def test_mypy_rejects_calls_that_break_a_signature(cache, tmp_path):
    script = tmp_path / "wrong.py"
    head = "import numpy as np\nimport korvane\n\n"
    script.write_text(head + "".join(code + "\n" for code, _ in WRONG))
    out = mypy(cache, script, cwd=tmp_path)
    assert out.returncode == 1, out.stdout + out.stderr
    for line, (code, error) in enumerate(WRONG, start=head.count("\n") + 1):
        reported = [m for m in out.stdout.splitlines() if m.startswith(f"wrong.py:{line}:")]
        assert any(error.lower() in m.lower() for m in reported), (code, out.stdout)
