"""The documentation site's own pages (docs/*.rst, docs/guide/*.rst): every
Python code block runs as written, each on its own, and every doctest block
shows what it says; the API reference names every kernel and every public
name of korvane_irt; the gallery scripts run; and tools/check_docs.py, which
CI runs on the built site, tells a page with its pictures from one without.

The kernel reference pages themselves are made from stubs/NN_<unit>.rst,
whose examples tests/test_snippets.py runs.  The tour of the kernels
(api/kernel_tour.rst) keeps a runnable block in every section, and every
kernel signature it writes out uses the kernel's own parameter names."""

from __future__ import annotations

import doctest
import inspect
import re
import runpy
import struct
import subprocess
import sys
import warnings
import zlib
from pathlib import Path

import pytest

import korvane

# The pages are mostly about the analysis package; the kernel-only runs of
# the suite (the sanitizer and scalar builds on a bare PYTHONPATH) skip them.
korvane_irt = pytest.importorskip("korvane_irt", reason="korvane_irt is not importable in this run")

ROOT = Path(__file__).resolve().parent.parent
DOCS = ROOT / "docs"
sys.path.insert(0, str(ROOT / "tools"))
import stubs  # noqa: E402

# Folders under docs/ that the build writes (git-ignored), not pages we write.
GENERATED = ("_build", "auto_gallery", "api/kernels")


def pages() -> list[Path]:
    out = []
    for path in sorted(DOCS.rglob("*.rst")):
        rel = path.relative_to(DOCS).as_posix()
        if not any(rel == g or rel.startswith(g + "/") for g in GENERATED):
            out.append(path)
    return out


DIRECTIVE = re.compile(r"^(\s*)\.\. (code-block|code|sourcecode|plot)::\s*(\S*)\s*$")
LITERAL = re.compile(r"(^|[^:]|\s)::\s*$")


def indented_body(lines: list[str], start: int, indent: int) -> tuple[list[str], int]:
    """The lines after a directive or paragraph that are blank or indented
    deeper than ``indent``, without leading option lines; returns them and
    the index of the first line after them."""
    k = start
    body: list[str] = []
    while k < len(lines) and (not lines[k].strip() or len(lines[k]) - len(lines[k].lstrip()) > indent):
        body.append(lines[k])
        k += 1
    while body and (not body[0].strip() or re.match(r"\s*:[\w-]+:", body[0])):
        body.pop(0)
    while body and not body[-1].strip():
        body.pop()
    width = min((len(x) - len(x.lstrip()) for x in body if x.strip()), default=0)
    return [x[width:] for x in body], k


def blocks(path: Path) -> list[tuple[str, int, str]]:
    """(kind, line number, source) of every block of a page: "python" for
    code-block python and plot directives, "doctest" for >>> blocks, and
    "literal" for a bare :: block (which the pages must not use, since its
    language would be guessed)."""
    lines = path.read_text(encoding="utf-8").splitlines()
    out = []
    k = 0
    while k < len(lines):
        line = lines[k]
        m = DIRECTIVE.match(line)
        if m:
            indent = len(m.group(1))
            body, end = indented_body(lines, k + 1, indent)
            language = "python" if m.group(2) == "plot" else m.group(3)
            if language in ("python", "python3", "py"):
                out.append(("python", k + 1, "\n".join(body) + "\n"))
            elif language in ("pycon", ">>>"):
                out.append(("doctest", k + 1, "\n".join(body) + "\n"))
            k = end
            continue
        if line.lstrip().startswith(">>>"):
            start, indent = k, len(line) - len(line.lstrip())
            while k < len(lines) and lines[k].strip():
                k += 1
            out.append(("doctest", start + 1, "\n".join(x[indent:] for x in lines[start:k]) + "\n"))
            continue
        if LITERAL.search(line) and not line.lstrip().startswith(".."):
            out.append(("literal", k + 1, line))
        k += 1
    return out


def cases(kind: str):
    for path in pages():
        rel = path.relative_to(DOCS).as_posix()
        for found, line, source in blocks(path):
            if found == kind:
                yield pytest.param(source, id=f"{rel}:{line}")


@pytest.fixture
def quiet_pictures():
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    yield
    plt.close("all")


@pytest.mark.parametrize("source", list(cases("python")))
# The threads page forks while korvane's pool exists, to show that the pool
# is shut down before fork() and restarted after it; Python 3.12 and later
# warn about any fork of a process that has threads.
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded, use of fork:DeprecationWarning")
def test_python_block_runs_on_its_own(source, quiet_pictures, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # a block that writes files writes them here
    code = compile(source, "<docs block>", "exec")
    with warnings.catch_warnings():
        # the pages show data with problems on purpose; the warnings are part of the story
        warnings.simplefilter("ignore", korvane_irt.DataWarning)
        exec(code, {"__name__": "__docs__"})


@pytest.mark.parametrize("source", list(cases("doctest")))
def test_doctest_block_shows_what_it_says(source):
    test = doctest.DocTestParser().get_doctest(source, {}, "docs", "docs", 0)
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    report: list[str] = []
    runner.run(test, out=report.append)
    assert runner.failures == 0, "".join(report)


def test_pages_have_code_blocks_and_no_untested_literal_blocks():
    found = {p.relative_to(DOCS).as_posix(): blocks(p) for p in pages()}
    literal = [f"{page}:{line}" for page, bs in found.items() for kind, line, _ in bs if kind == "literal"]
    assert not literal, f"bare :: blocks (use code-block with a language): {literal}"
    for page in ("getting_started.rst", "guide/responses.rst", "guide/scale.rst", "guide/errors.rst",
                 "guide/polytomous.rst", "guide/bankfile.rst", "guide/cluster.rst", "api/kernel_tour.rst"):
        assert any(kind == "python" for kind, _, _ in found[page]), f"{page} shows no Python"


def test_block_finder_reads_directives_doctests_and_literals(tmp_path):
    page = tmp_path / "page.rst"
    page.write_text(
        "Title\n=====\n\n"
        ".. code-block:: python\n   :caption: x\n\n   a = 1\n   if a:\n       b = 2\n\n"
        "Text.\n\n"
        ".. code-block:: sh\n\n   ls\n\n"
        ">>> 1 + 1\n2\n\n"
        "   >>> x = [1,\n   ...      2]\n\n"
        "Look::\n\n   literal\n\n"
        ".. plot::\n\n   import numpy\n"
    )
    assert blocks(page) == [
        ("python", 4, "a = 1\nif a:\n    b = 2\n"),
        ("doctest", 17, ">>> 1 + 1\n2\n"),
        ("doctest", 20, ">>> x = [1,\n...      2]\n"),
        ("literal", 23, "Look::"),
        ("python", 27, "import numpy\n"),
    ]


# ---- the API reference names everything ------------------------------------------


def reference_sources() -> str:
    return "\n".join(p.read_text(encoding="utf-8") for p in sorted((DOCS / "api").glob("*.rst")))


def test_every_kernel_is_in_the_reference():
    # The kernel pages are written at build time, one per stubs/NN_<unit>.rst,
    # into api/kernels/, which the reference's table of contents takes whole.
    documented = {fn.name for _, fns in stubs.documented() for fn, _ in fns}
    assert set(korvane.__all__) <= documented, sorted(set(korvane.__all__) - documented)
    assert len(korvane.__all__) == 57
    assert re.search(r"^\s+kernels/\*\s*$", (DOCS / "api" / "kernel_reference.rst").read_text(), re.M)
    conf = (DOCS / "conf.py").read_text()
    assert 'api_pages(DOCS / "api" / "kernels")' in conf


def test_the_contents_put_the_guide_and_korvane_irt_before_the_kernels():
    # the sidebar follows the top-level table of contents: what a newcomer
    # reads first, then korvane_irt, and the 57 kernels after them
    index = (DOCS / "index.rst").read_text(encoding="utf-8")
    toctree = index[index.index(".. toctree::"):]
    entries = [line.strip() for line in toctree.splitlines()[1:] if line.strip() and not line.strip().startswith(":")]
    order = ["getting_started", "guide/index", "api/index", "api/kernel_reference"]
    assert all(e in entries for e in order), f"docs/index.rst lists {entries}"
    assert [e for e in entries if e in order] == order, f"docs/index.rst lists {entries}"
    # the korvane_irt reference holds no kernel pages of its own
    assert "kernels/" not in (DOCS / "api" / "index.rst").read_text(encoding="utf-8")


def test_every_public_name_of_korvane_irt_is_in_the_reference():
    text = reference_sources()
    missing = [
        name for name in korvane_irt.__all__
        if not re.search(rf"^\.\. auto(function|class|exception|module|data|method):: korvane_irt\.{name}\s*$", text, re.M)
    ]
    assert not missing, f"not in docs/api/*.rst: {missing}"
    for module in ("datasets", "plotting", "distributed", "families"):
        assert re.search(rf"^\.\. automodule:: korvane_irt\.{module}\s*$", text, re.M), module


# ---- the tour of the kernels ------------------------------------------------------

TOUR = DOCS / "api" / "kernel_tour.rst"


def tour_sections() -> list[tuple[int, str]]:
    """(line, title) of the tour's sections: a title underlined with "-"."""
    lines = TOUR.read_text(encoding="utf-8").splitlines()
    return [(k + 1, lines[k].strip()) for k in range(len(lines) - 1)
            if lines[k].strip() and re.fullmatch(r"-{3,}", lines[k + 1]) and len(lines[k + 1]) >= len(lines[k].rstrip())]


def test_every_section_of_the_tour_keeps_a_python_block():
    sections = tour_sections()
    assert len(sections) >= 10, f"the kernel tour has lost its sections: {sections}"
    starts = [line for line, _ in sections] + [10**9]
    with_code = {title for (start, title), end in zip(sections, starts[1:])
                 for kind, line, _ in blocks(TOUR) if kind == "python" and start < line < end}
    missing = [title for _, title in sections if title not in with_code]
    assert not missing, f"sections of {TOUR.name} without a python block: {missing}"


def split_arguments(text: str) -> list[str]:
    """Top-level comma-separated pieces of an argument list (a default such as
    ``(0.2, 5.0)`` stays one piece)."""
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


def signatures_in_the_tour() -> list[tuple[str, str, int]]:
    """Every inline literal ``kernel(arguments)`` of the tour, with its line."""
    text = TOUR.read_text(encoding="utf-8")
    kernels = {name for name, fn in vars(korvane).items() if callable(fn) and getattr(fn, "__text_signature__", None)}
    found = []
    for m in re.finditer(r"``(\w+)\(([^`]*)\)``", text):
        if m.group(1) in kernels:
            found.append((m.group(1), m.group(2), text.count("\n", 0, m.start()) + 1))
    return found


SIGNATURES = signatures_in_the_tour()


def misnamed(name: str, arguments: str) -> str | None:
    """Checks the names given against the kernel's parameters, position by
    position; "..." stands for any run of parameters and a literal value (as
    in ``em_fit_2pl(responses, 41, 500, 1e-6)``) for one."""
    params = list(inspect.signature(getattr(korvane, name)).parameters)
    position, skipping = 0, False
    for piece in split_arguments(arguments):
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


def test_the_tour_has_kernel_signatures_to_check():
    # the check below must see the signatures it is meant to check
    assert len({name for name, _, _ in SIGNATURES}) >= 50


@pytest.mark.parametrize("name, arguments, line", SIGNATURES, ids=[f"{n} (line {ln})" for n, _, ln in SIGNATURES])
def test_signatures_in_the_tour_use_the_kernels_parameter_names(name, arguments, line):
    assert misnamed(name, arguments) is None, f"{TOUR.name} line {line}: {misnamed(name, arguments)}"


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
    assert (misnamed("eapsum_from_distribution", arguments) is not None) == wrong


# ---- the gallery ------------------------------------------------------------------------


GALLERY = sorted((DOCS / "gallery").glob("plot_*.py"))


@pytest.mark.parametrize("script", GALLERY, ids=[p.stem for p in GALLERY])
def test_gallery_script_runs_and_draws(script, quiet_pictures, tmp_path, monkeypatch):
    import matplotlib.pyplot as plt

    monkeypatch.chdir(tmp_path)
    runpy.run_path(str(script), run_name="__main__")
    figures = [plt.figure(n) for n in plt.get_fignums()]
    assert figures, f"{script.name} draws nothing"
    for fig in figures:
        titled = fig._suptitle is not None or any(ax.get_title() for ax in fig.axes)
        assert titled, f"{script.name}: a picture without a title"
        for ax in fig.axes:
            if ax.has_data() and ax.get_label() != "<colorbar>":
                named_ticks = any(re.search("[A-Za-z]", t.get_text()) for t in ax.get_xticklabels())  # item names
                assert ax.get_xlabel() or ax.get_ylabel() or named_ticks, f"{script.name}: axes without labels"


# ---- tools/check_docs.py -------------------------------------------------------------------


def png(width: int, height: int, pattern=lambda x, y: (x * 7 + y * 3) % 256) -> bytes:
    raw = b"".join(b"\x00" + bytes(pattern(x, y) for x in range(width)) for y in range(height))

    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    head = struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)  # 8-bit grey
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", head) + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")


def site(tmp_path: Path, images: dict[str, bytes], pages_html: dict[str, str]) -> Path:
    html = tmp_path / "html"
    (html / "_images").mkdir(parents=True)
    (html / "auto_gallery").mkdir()
    (html / "guide").mkdir()
    for name, data in images.items():
        (html / "_images" / name).write_bytes(data)
    for name, text in pages_html.items():
        (html / name).write_text(f"<html><body>{text}</body></html>")
    return html


def run_check(html: Path, gallery: Path) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, str(ROOT / "tools" / "check_docs.py"), str(html), "--gallery", str(gallery)],
                          capture_output=True, text=True)


GOOD = png(320, 240)


@pytest.mark.parametrize(
    "images, gallery_page, guide_page, fault",
    [
        ({"sphx_glr_plot_a_001.png": GOOD, "scale-1.png": GOOD},
         '<img src="../_images/sphx_glr_plot_a_001.png">', '<img src="../_images/scale-1.png">', None),
        ({"scale-1.png": GOOD}, "<p>no picture</p>", '<img src="../_images/scale-1.png">', "no picture of plot_a"),
        ({"scale-1.png": GOOD}, '<img src="../_images/sphx_glr_plot_a_001.png">',
         '<img src="../_images/scale-1.png">', "missing"),
        ({"sphx_glr_plot_a_001.png": b"\x89PNG\r\n\x1a\nshort", "scale-1.png": GOOD},
         '<img src="../_images/sphx_glr_plot_a_001.png">', '<img src="../_images/scale-1.png">', "not a PNG"),
        ({"sphx_glr_plot_a_001.png": png(320, 240, lambda x, y: 255), "scale-1.png": GOOD},
         '<img src="../_images/sphx_glr_plot_a_001.png">', '<img src="../_images/scale-1.png">', "blank"),
        ({"sphx_glr_plot_a_001.png": png(20, 10), "scale-1.png": GOOD},
         '<img src="../_images/sphx_glr_plot_a_001.png">', '<img src="../_images/scale-1.png">', "too small"),
        ({"sphx_glr_plot_a_001.png": GOOD}, '<img src="../_images/sphx_glr_plot_a_001.png">',
         "<p>the prior picture is gone</p>", "guide/scale.html"),
    ],
    ids=["complete", "page without picture", "missing file", "broken file", "blank picture", "tiny picture",
         "guide picture gone"],
)
def test_check_docs_tells_a_site_with_its_pictures_from_one_without(tmp_path, images, gallery_page, guide_page, fault):
    gallery = tmp_path / "gallery"
    gallery.mkdir()
    (gallery / "plot_a.py").write_text("# a gallery script\n")
    html = site(tmp_path, images, {"auto_gallery/plot_a.html": gallery_page, "guide/scale.html": guide_page,
                                   "guide/fit.html": guide_page, "guide/adaptive.html": guide_page,
                                   "auto_gallery/index.html": "<p>gallery</p>"})
    out = run_check(html, gallery)
    if fault is None:
        assert out.returncode == 0, out.stdout + out.stderr
    else:
        assert out.returncode != 0
        assert fault in out.stdout + out.stderr


def test_check_docs_fails_on_a_missing_gallery_page(tmp_path):
    gallery = tmp_path / "gallery"
    gallery.mkdir()
    (gallery / "plot_a.py").write_text("# a gallery script\n")
    (gallery / "plot_b.py").write_text("# another\n")
    html = site(tmp_path, {"sphx_glr_plot_a_001.png": GOOD, "scale-1.png": GOOD},
                {"auto_gallery/plot_a.html": '<img src="../_images/sphx_glr_plot_a_001.png">',
                 "guide/scale.html": '<img src="../_images/scale-1.png">'})
    out = run_check(html, gallery)
    assert out.returncode != 0 and "plot_b" in out.stdout + out.stderr
