"""The interface files come from the declarations: the committed stub
skeleton and function table are what the declarations generate, the shipped
stub is the skeleton joined with the documentation, and documentation that
does not match a declaration is refused."""

import hashlib
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import korvane

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tools"))
import stubs  # noqa: E402


def _source_key():
    """Hash of everything the interface generator reads: its output depends on nothing else."""
    digest = hashlib.sha256()
    files = [ROOT / "CMakeLists.txt", ROOT / "tools" / "describe_interface.cpp", *sorted((ROOT / "src").rglob("*"))]
    for path in files:
        if path.is_file():
            digest.update(str(path.relative_to(ROOT)).encode())
            digest.update(path.read_bytes())
    return digest.hexdigest()[:16]


@pytest.fixture(scope="module")
def interface(tmp_path_factory):
    # The generator's output is kept per state of the sources, so a run with
    # unchanged sources (another Python, the next run) does not compile it again.
    cached = ROOT / "build" / "interface" / f"{_source_key()}.json"
    if cached.exists():
        return json.loads(cached.read_text())
    if shutil.which("cmake") is None:
        pytest.fail("cmake is needed to build the interface generator (pip install '.[test]')")
    build = tmp_path_factory.mktemp("interface-build")
    generator = ["-G", "Ninja"] if shutil.which("ninja") else []
    subprocess.run(
        ["cmake", "-S", str(ROOT), "-B", str(build), *generator, "-DKORVANE_INTERFACE=ON",
         f"-DPython_EXECUTABLE={sys.executable}"],
        check=True, capture_output=True,
    )
    subprocess.run(["cmake", "--build", str(build)], check=True, capture_output=True)
    out = subprocess.run([str(build / "korvane_describe_interface")], check=True, capture_output=True, text=True)
    declared = json.loads(out.stdout)
    cached.parent.mkdir(parents=True, exist_ok=True)
    partial = cached.with_suffix(f".{os.getpid()}.tmp")
    partial.write_text(out.stdout)
    os.replace(partial, cached)
    return declared


@pytest.mark.parametrize(
    "path, render",
    [(stubs.SKELETON, stubs.render_skeleton), (stubs.TABLE, stubs.render_table)],
    ids=["stub skeleton", "function table"],
)
def test_committed_interface_files_are_what_the_declarations_generate(interface, path, render):
    # Regenerate with: python3 tools/stubs.py generate <(korvane_describe_interface) --write
    assert path.read_text() == render(interface), f"{path.name} differs from the declarations"


def test_interface_lists_every_function_in_registration_order(interface):
    assert [f["name"] for f in interface] == korvane.__all__
    fixed = {f["name"]: f for f in interface}["fixed_calib_em"]
    defaults = {p["name"]: p.get("default") for p in fixed["params"]}
    assert defaults["disc_bounds"] == "(0.2, 5.0)" and defaults["min_valid_points"] == "3"
    assert stubs.text_signature(fixed) == korvane.fixed_calib_em.__text_signature__


def installed_stubs():
    """The stub beside the module and, for an installed module, the stub-only
    package next to it."""
    here = Path(korvane.__file__).parent
    return [p for p in (here / "korvane.pyi", here / "korvane-stubs" / "__init__.pyi") if p.exists()]


def test_shipped_stub_is_the_joined_documentation():
    found = installed_stubs()
    assert found, "no korvane.pyi beside the module"
    want = stubs.join()
    for path in found:
        assert path.read_text() == want, f"{path} is not the joined stub (rebuild)"


DOC = """Summary.

Parameters
----------
responses : (n_persons, n_items)
    Codes.
quad_points : (n_quad,)
discrimination : (n_items,)
difficulty : (n_items,)

Returns
-------
loglik : (n_persons, n_quad)
    Log-likelihoods.

Examples
--------
>>> 1
1
"""


def test_documentation_gets_types_and_defaults_from_the_declaration():
    skeleton = stubs.read_skeleton()
    doc = stubs.complete_doc(DOC, skeleton["compute_log_likelihoods_2pl"], "here")
    assert "responses : int32 array of shape (n_persons, n_items)\n    Codes." in doc
    assert "loglik : float64 array of shape (n_persons, n_quad)" in doc
    fixed = """S.\n\nParameters\n----------\n""" + "".join(
        f"{p.name} : {'(n, m)' if p.kind == 'I2' else '(n,)' if p.kind[0] in 'IF' else ''}\n" for p in skeleton["fixed_calib_em"].params
    ) + "\nReturns\n-------\na : (n,)\nb : (n,)\neap : (n,)\nll :\nn :\nok :\n\nExamples\n--------\n>>> 1\n1\n"
    doc = stubs.complete_doc(fixed, skeleton["fixed_calib_em"], "here")
    assert "disc_bounds : tuple of two floats, default (0.2, 5.0)" in doc
    assert "min_valid_points : int (unsigned 64-bit), default 3" in doc
    assert "ok : bool" in doc


@pytest.mark.parametrize(
    "edit, message",
    [
        (("quad_points : (n_quad,)\n", ""), r"Parameters list \['responses', 'discrimination'"),
        (("quad_points :", "nodes :"), "the declaration has"),
        (("difficulty : (n_items,)\n", "difficulty : (n_items,)\ntheta : (n,)\n"), "the declaration has"),
        (("responses : (n_persons, n_items)", "responses : (n_persons,)"), "2-D but its shape"),
        (("responses : (n_persons, n_items)", "responses :"), "give the shape of responses"),
        (("loglik : (n_persons, n_quad)\n", "loglik : (n_persons, n_quad)\nse : (n_persons,)\n"), "lists 2 values"),
        (("Returns\n-------", "Result\n------"), "no Returns section"),
        (("Examples\n--------", "Example\n-------"), "no Examples section"),
    ],
)
def test_documentation_that_contradicts_the_declaration_is_refused(edit, message):
    doc = DOC.replace(*edit)
    assert doc != DOC
    with pytest.raises(stubs.DocError, match=message):
        stubs.complete_doc(doc, stubs.read_skeleton()["compute_log_likelihoods_2pl"], "here")
