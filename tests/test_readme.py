"""Every ```python block of README.md runs as written, on its own.

Each block is written to a file in a fresh temporary directory and run there
by a new interpreter (matplotlib on the Agg backend), so a block can use only
what it imports and makes itself, and whatever it writes lands in that
directory.  The test ids name the README section and the line of the block.

The README's structure is checked too: every section of the kernel tour
keeps a runnable block, and every kernel signature written out in the prose
uses the kernel's own parameter names, in order.
"""

from __future__ import annotations

import importlib.util
import io
import inspect
import os
import re
import subprocess
import sys
import tokenize
from dataclasses import dataclass
from pathlib import Path

import pytest

import korvane

README = Path(__file__).resolve().parent.parent / "README.md"

API_TOUR = "API tour of the kernels (`korvane`)"
# Sections outside the kernel tour that show Python code.
OTHER_SECTIONS_WITH_CODE = ["An analysis with korvane_irt", "More than one machine"]


@dataclass(frozen=True)
class Block:
    chapter: str  # the enclosing "## " heading
    section: str  # the nearest heading of any level
    line: int  # line of the opening fence, counted from 1
    code: str

    @property
    def id(self) -> str:
        return f"{self.section} (line {self.line})"


def _headings_and_blocks(text: str) -> tuple[list[tuple[int, str]], list[Block]]:
    """The "## "/"### " headings and the fenced python blocks, with their lines.

    Lines inside any fence (```sh too) are never taken as headings, since a
    shell comment starts with "#"."""
    headings: list[tuple[int, str]] = []
    blocks: list[Block] = []
    chapter = section = ""
    fence: str | None = None  # language of the open fence
    start, body = 0, []
    for number, line in enumerate(text.splitlines(), 1):
        if fence is None:
            if line.startswith("```"):
                fence, start, body = line[3:].strip(), number, []
            elif m := re.match(r"(#{2,3}) (.+)", line):
                headings.append((len(m.group(1)), m.group(2).strip()))
                section = m.group(2).strip()
                if len(m.group(1)) == 2:
                    chapter = section
        elif line.strip() == "```":
            if fence == "python":
                blocks.append(Block(chapter, section, start, "\n".join(body) + "\n"))
            fence = None
        else:
            body.append(line)
    assert fence is None, f"README.md: the fence opened on line {start} is never closed"
    return headings, blocks


HEADINGS, BLOCKS = _headings_and_blocks(README.read_text(encoding="utf-8"))


def _environment() -> dict[str, str]:
    """The test's own environment, with the korvane and korvane_irt this
    process imports first on the path (a build tree on PYTHONPATH, or the
    installed packages), and no display needed for pictures."""
    paths = [str(Path(korvane.__file__).resolve().parent)]
    try:
        import korvane_irt
    except ImportError:
        pass
    else:
        paths.append(str(Path(korvane_irt.__file__).resolve().parents[1]))
    if os.environ.get("PYTHONPATH"):
        paths.append(os.environ["PYTHONPATH"])
    return dict(os.environ, PYTHONPATH=os.pathsep.join(paths), MPLBACKEND="Agg")


# What a block may use beyond NumPy and korvane: the Python layer and the
# optional packages of the test extra, found by what the block's code shows.
# Where one is not installed (the sanitizer run has only NumPy and pytest
# beside the build), the blocks that need it are skipped, naming it.
OPTIONAL = [  # (text in the block, module it needs)
    ("korvane_irt", "korvane_irt"),
    ("pandas", "pandas"),
    ("dask", "dask"),
    ("dask.distributed", "distributed"),
    ("parquet", "pyarrow"),
    ("plotting", "matplotlib"),
]


def _absent_modules(code: str) -> list[str]:
    tokens = tokenize.generate_tokens(io.StringIO(code).readline)
    # the code without its comments: "(a DataFrame with pandas)" needs no pandas
    program = tokenize.untokenize(t for t in tokens if t.type != tokenize.COMMENT)
    return [module for text, module in OPTIONAL if text in program and importlib.util.find_spec(module) is None]


@pytest.mark.parametrize("block", BLOCKS, ids=[b.id for b in BLOCKS])
def test_readme_block_runs_as_written(block, tmp_path):
    absent = _absent_modules(block.code)
    if absent:
        pytest.skip(f"needs {', '.join(absent)}, not installed here")
    script = tmp_path / "snippet.py"
    script.write_text(block.code, encoding="utf-8")
    out = subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=_environment(),
                         capture_output=True, text=True, timeout=600)
    if out.returncode != 0:
        pytest.fail(f"the block on README.md line {block.line} ({block.section}) failed:\n"
                    f"{block.code}\n{out.stdout}{out.stderr}", pytrace=False)


def _sections_of(chapter: str) -> list[str]:
    """The "### " headings under the "## " heading `chapter`."""
    names, inside = [], False
    for level, name in HEADINGS:
        if level == 2:
            inside = name == chapter
        elif inside:
            names.append(name)
    return names


def test_every_section_that_shows_code_keeps_a_python_block():
    tour = _sections_of(API_TOUR)
    assert len(tour) >= 10, f"the README's kernel tour ({API_TOUR!r}) has lost its sections: {tour}"
    with_code = {b.section for b in BLOCKS if b.chapter == API_TOUR} | {b.chapter for b in BLOCKS}
    missing = [s for s in tour + OTHER_SECTIONS_WITH_CODE if s not in with_code]
    assert not missing, f"README sections without a ```python block: {missing}"


# --------------------------------------------------------------------------
# Kernel signatures in the prose, e.g. `eapsum_from_distribution(log_p_score_theta, ...)`


def _split_arguments(text: str) -> list[str]:
    """Top-level comma-separated pieces of an argument list (a default such as
    `(0.2, 5.0)` stays one piece)."""
    pieces, depth, current = [], 0, ""
    for ch in " ".join(text.split()):
        if ch in "([":
            depth += 1
        elif ch in ")]":
            depth -= 1
        if ch == "," and depth == 0:
            pieces.append(current.strip())
            current = ""
        else:
            current += ch
    pieces.append(current.strip())
    return [p for p in pieces if p]


def _signatures_in_prose() -> list[tuple[str, str, int]]:
    text = README.read_text(encoding="utf-8")
    kernels = {name for name, fn in vars(korvane).items() if callable(fn) and getattr(fn, "__text_signature__", None)}
    found = []
    # a backtick, a kernel name and its argument list up to the closing backtick
    for m in re.finditer(r"`(\w+)\(([^`]*)\)`", text):
        if m.group(1) in kernels:
            found.append((m.group(1), m.group(2), text.count("\n", 0, m.start()) + 1))
    return found


SIGNATURES = _signatures_in_prose()


def _misnamed(name: str, arguments: str) -> str | None:
    """Checks the names given against the kernel's parameters, position by
    position; "..." stands for any run of parameters and a literal value (as
    in `em_fit_2pl(responses, 41, 500, 1e-6)`) for one."""
    params = list(inspect.signature(getattr(korvane, name)).parameters)
    position, skipping = 0, False
    for piece in _split_arguments(arguments):
        if piece == "...":
            skipping = True
            continue
        given = piece.split("=", 1)[0].strip()
        if given.isidentifier():
            if skipping and given in params[position:]:
                position = params.index(given, position)
            if position >= len(params) or params[position] != given:
                return f"{name}: {given!r} where the kernel has {params[position:position + 1]} ({params})"
        elif position >= len(params):
            return f"{name}: more arguments than the kernel's {params}"
        position, skipping = position + 1, False
    return None


def test_the_prose_has_kernel_signatures_to_check():
    # the check below must see the signatures it is meant to check
    assert len({name for name, _, _ in SIGNATURES}) >= 50


@pytest.mark.parametrize("name, arguments, line", SIGNATURES, ids=[f"{n} (line {ln})" for n, _, ln in SIGNATURES])
def test_signatures_in_the_prose_use_the_kernels_parameter_names(name, arguments, line):
    assert _misnamed(name, arguments) is None, f"README.md line {line}: {_misnamed(name, arguments)}"


@pytest.mark.parametrize("arguments, wrong", [
    ("log_p_score_theta, log_prior, sum_scores, theta_points", False),
    ("table, log_prior, sum_scores, theta_points", True),  # a name the kernel does not have
    ("log_prior, log_p_score_theta, sum_scores, theta_points", True),  # names out of order
    ("..., sum_scores, theta_points", False),
    ("..., theta_points, sum_scores", True),
    ("log_p_score_theta, ..., theta_points", False),
    ("log_p_score_theta, log_prior, sum_scores, theta_points, seed", True),  # one too many
    ("log_p_score_theta, np.log(w), sum_scores, theta_points", False),  # a value stands for its parameter
    ("..., seed", True),
])
def test_the_signature_check_tells_right_from_wrong(arguments, wrong):
    assert (_misnamed("eapsum_from_distribution", arguments) is not None) == wrong
