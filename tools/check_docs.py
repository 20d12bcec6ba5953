"""Checks that the built documentation shows its pictures.

Usage::

    python3 tools/check_docs.py [HTML_DIR] [--gallery GALLERY_SOURCES]

HTML_DIR is the output of the html build (default docs/_build/html) and
GALLERY_SOURCES the folder of the gallery scripts (default docs/gallery).
Every gallery script ``plot_NAME.py`` must have its page
``auto_gallery/plot_NAME.html`` showing at least one of its own pictures
(``sphx_glr_plot_NAME_*.png``), the pages in PICTURE_PAGES must show at least
one picture, and every local image any page refers to must exist; a PNG must
be a well-formed PNG of at least MIN_SIDE pixels a side that is not one flat
colour (the pictures of the pages, in _images/; the theme's icons in
_static/ only have to exist).  Prints every problem found and exits 1 if
there is any.
"""

from __future__ import annotations

import argparse
import struct
import sys
import zlib
from html.parser import HTMLParser
from pathlib import Path
from urllib.parse import unquote, urlsplit

ROOT = Path(__file__).resolve().parent.parent

# Pages outside the gallery whose pictures are drawn at build time.
PICTURE_PAGES = ("guide/scale.html", "guide/fit.html", "guide/adaptive.html")
MIN_SIDE = 100
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


class Images(HTMLParser):
    """The src of every <img> of a page."""

    def __init__(self) -> None:
        super().__init__()
        self.sources: list[str] = []

    def handle_starttag(self, tag: str, attrs: list[tuple[str, str | None]]) -> None:
        if tag == "img":
            src = dict(attrs).get("src")
            if src:
                self.sources.append(src)


def page_images(page: Path) -> list[str]:
    parser = Images()
    parser.feed(page.read_text(encoding="utf-8", errors="replace"))
    return parser.sources


def local_target(page: Path, src: str) -> Path | None:
    parts = urlsplit(src)
    if parts.scheme or parts.netloc or src.startswith("data:"):
        return None
    return (page.parent / unquote(parts.path)).resolve()


def png_problem(path: Path) -> str | None:
    """Why the file is not a usable picture, or None."""
    data = path.read_bytes()
    if not data.startswith(PNG_SIGNATURE) or len(data) < 33 or data[12:16] != b"IHDR":
        return "not a PNG"
    width, height = struct.unpack(">II", data[16:24])
    if width < MIN_SIDE or height < MIN_SIDE:
        return f"too small ({width} x {height} pixels)"
    pos, idat = 8, []
    while pos + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        if kind == b"IDAT":
            idat.append(data[pos + 8:pos + 8 + length])
        pos += 12 + length
    try:
        pixels = zlib.decompress(b"".join(idat))
    except zlib.error:
        return "not a PNG (its image data do not decompress)"
    # A flat picture leaves only the row filter bytes and one colour's bytes.
    if len(set(pixels)) < 8:
        return "blank (one flat colour)"
    return None


def check(html: Path, gallery: Path) -> list[str]:
    problems: list[str] = []
    if not html.is_dir():
        return [f"{html}: no built site"]
    shown: dict[str, list[str]] = {}
    for page in sorted(html.rglob("*.html")):
        rel = page.relative_to(html).as_posix()
        shown[rel] = []
        for src in page_images(page):
            target = local_target(page, src)
            if target is None:
                continue
            shown[rel].append(target.name)
            if not target.is_file():
                problems.append(f"{rel}: image {src} is missing")
            elif target.suffix.lower() == ".png" and target.parent.name == "_images":
                # pictures of the pages; the theme's icons in _static are small by design
                why = png_problem(target)
                if why:
                    problems.append(f"{rel}: image {src} is {why}")
    scripts = sorted(gallery.glob("plot_*.py"))
    if not scripts:
        problems.append(f"{gallery}: no gallery scripts")
    if "auto_gallery/index.html" not in shown:
        problems.append("auto_gallery/index.html: the gallery index is missing")
    for script in scripts:
        rel = f"auto_gallery/{script.stem}.html"
        if rel not in shown:
            problems.append(f"{rel}: the page of {script.name} is missing")
        elif not any(name.startswith(f"sphx_glr_{script.stem}_") for name in shown[rel]):
            problems.append(f"{rel}: no picture of {script.stem}")
    for rel in PICTURE_PAGES:
        if not shown.get(rel):
            problems.append(f"{rel}: no picture")
    return problems


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("html", nargs="?", type=Path, default=ROOT / "docs" / "_build" / "html")
    parser.add_argument("--gallery", type=Path, default=ROOT / "docs" / "gallery")
    args = parser.parse_args(argv)
    problems = check(args.html, args.gallery)
    for problem in problems:
        print(problem)
    n_pages = sum(1 for _ in args.html.rglob("*.html")) if args.html.is_dir() else 0
    if problems:
        print(f"{len(problems)} problems in {args.html}")
        return 1
    print(f"{args.html}: {n_pages} pages, every gallery page and picture page shows its pictures")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
