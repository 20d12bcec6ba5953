"""Every piece of code a reader is shown runs as written: the Examples of
every kernel's documentation (the text the stubs and the reference pages
are made from).  Each block is self-contained."""

import doctest
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tools"))
import stubs  # noqa: E402

def kernel_examples():
    for section, fns in stubs.documented():
        for fn, doc in fns:
            # every function has an Examples section (the stub join insists)
            examples = doc.split("Examples\n--------\n", 1)[-1]
            yield pytest.param(fn.name, examples, id=fn.name)


@pytest.mark.parametrize("name, examples", list(kernel_examples()))
def test_kernel_example_runs_and_shows_what_it_says(name, examples):
    parser = doctest.DocTestParser()
    test = parser.get_doctest(examples, {}, name, f"stubs ({name})", 0)
    assert test.examples, f"{name}: the Examples section has no >>> lines"
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    out = []
    runner.run(test, out=out.append)
    assert runner.failures == 0, "".join(out)
