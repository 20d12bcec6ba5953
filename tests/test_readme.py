"""Every ```python block of README.md runs as written, on its own.

Each block is written to a file in a fresh temporary directory and run there
by a new interpreter (matplotlib on the Agg backend), so a block can use only
what it imports and makes itself, and whatever it writes lands in that
directory.  The test ids name the README section and the line of the block.

The README's structure is checked too: it opens with the two commands (the
main job installs the plotting extra, the test command is the one CI runs),
the analysis keeps its runnable blocks, it stays short, and its links into
the documentation lead to files that exist.  The kernel tour and the check of
its signatures live with the tour, in docs/api/kernel_tour.rst
(tests/test_docs.py).
"""

from __future__ import annotations

import ast
import importlib.util
import io
import os
import re
import subprocess
import sys
import tokenize
from dataclasses import dataclass
from pathlib import Path

import pytest

import korvane

ROOT = Path(__file__).resolve().parent.parent
README = ROOT / "README.md"

# Sections that show Python code, and how many blocks each keeps.
SECTIONS_WITH_CODE = {"A five-minute analysis": 2}
MAIN_JOB = "python3 -m pip install '.[plot]' && python3 examples/analysis.py"
TEST_COMMAND = "python3 -m pip install '.[test]' && python3 -m pytest -q"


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


def test_the_analysis_keeps_its_python_blocks():
    found = {chapter: sum(b.chapter == chapter for b in BLOCKS) for chapter in SECTIONS_WITH_CODE}
    short = {c: n for c, n in found.items() if n < SECTIONS_WITH_CODE[c]}
    assert not short, f"README sections with fewer ```python blocks than {SECTIONS_WITH_CODE}: {short}"


def _shell_commands(text: str) -> list[str]:
    """The commands of the README's ```sh blocks, without comments, in order."""
    commands, inside = [], False
    for line in text.splitlines():
        if line.startswith("```"):
            inside = line[3:].strip() == "sh" if not inside else False
        elif inside and line.strip() and not line.lstrip().startswith("#"):
            commands.append(line.strip())
    return commands


def test_the_readme_opens_with_the_main_job_and_the_test_command():
    text = README.read_text(encoding="utf-8")
    assert HEADINGS and HEADINGS[0] == (2, "Two commands"), f"the first section is {HEADINGS[:1]}"
    assert _shell_commands(text)[:2] == [MAIN_JOB, TEST_COMMAND]


def test_ci_runs_the_readmes_test_command():
    # .ci/run spells the command out (with pip's --quiet); the two must not drift apart
    ci = (ROOT / ".ci" / "run").read_text(encoding="utf-8")
    assert TEST_COMMAND.replace("pip install ", "pip install --quiet ") in ci


def _requirement_names(text: str) -> set[str]:
    """Distribution names of a TOML list of requirements ("dask[array]>=1" -> "dask")."""
    return {re.match(r"[A-Za-z0-9_.-]+", r).group(0).lower() for r in re.findall(r'"([^"]+)"', text)}


def test_the_main_job_installs_every_package_the_analysis_imports():
    # what `pip install '.[plot]'` brings: the dependencies and the plot extra
    pyproject = (ROOT / "pyproject.toml").read_text(encoding="utf-8")
    dependencies = re.search(r"^dependencies\s*=\s*\[(.*?)\]", pyproject, re.M | re.S)
    plot = re.search(r"^plot\s*=\s*\[(.*?)\]", pyproject, re.M | re.S)
    assert dependencies and plot, "pyproject.toml lost its dependencies or its plot extra"
    installed = _requirement_names(dependencies.group(1)) | _requirement_names(plot.group(1)) | {"korvane"}
    tree = ast.parse((ROOT / "examples" / "analysis.py").read_text(encoding="utf-8"))
    imported = {alias.name.split(".")[0] for node in ast.walk(tree) if isinstance(node, ast.Import)
                for alias in node.names}
    imported |= {node.module.split(".")[0] for node in ast.walk(tree)
                 if isinstance(node, ast.ImportFrom) and node.module and node.level == 0}
    third_party = {m for m in imported if m not in sys.stdlib_module_names and m != "korvane_irt"}
    assert "matplotlib" in third_party, "the analysis no longer draws with matplotlib: revisit this check"
    assert third_party <= installed, f"the main job does not install {sorted(third_party - installed)}"


def test_the_readme_is_short():
    lines = README.read_text(encoding="utf-8").count("\n")
    assert lines <= 250, f"README.md has {lines} lines; the details belong in docs/"


def test_the_readmes_links_lead_to_files_in_the_repository():
    links = re.findall(r"\]\(([^)#]+)(?:#[^)]*)?\)", README.read_text(encoding="utf-8"))
    local = [link for link in links if "://" not in link]
    assert len(local) >= 5, f"the README links into the documentation: {local}"
    missing = [link for link in local if not (ROOT / link).is_file()]
    assert not missing, f"README links to files that do not exist: {missing}"
