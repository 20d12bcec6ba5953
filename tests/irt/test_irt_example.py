"""The README's main job: the LSAT6 analysis example runs outside the source tree."""

import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import korvane_irt

NUMBERS = ("no", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten", "eleven",
           "twelve", "thirteen", "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen", "twenty")
EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "analysis.py"


def test_analysis_example_runs_from_any_directory_and_writes_the_pictures(tmp_path):
    pytest.importorskip("matplotlib")
    script = tmp_path / "analysis.py"
    script.write_text(EXAMPLE.read_text())  # away from the source tree and its data/ directory
    # The korvane_irt and korvane under test: the package's folder first, then
    # whatever path the suite runs with (a build tree of the module, say).
    path = [str(Path(korvane_irt.__file__).resolve().parents[1]), os.environ.get("PYTHONPATH", "")]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in path if p), MPLBACKEND="Agg")
    out = subprocess.run([sys.executable, str(script), str(tmp_path / "pictures")], cwd=tmp_path, env=env,
                         capture_output=True, text=True, timeout=600)
    assert out.returncode == 0, out.stderr
    text = out.stdout
    assert "log-likelihood -2466.653, published -2466.653" in text
    # the item table: estimate, SE, published value side by side
    row = next(line.split() for line in text.splitlines() if line.strip().startswith("item3 ") and "0.8905" in line)
    assert abs(float(row[1]) - 0.8905) < 0.005 and abs(float(row[4]) - (-0.2799)) < 0.005
    for section in ("Item fit", "Local dependence", "Adaptive test", "Pictures written"):
        assert section in text
    # local dependence ranked by the adjusted Q3: the one positively dependent pair first
    lines = text.splitlines()
    at = next(i for i, line in enumerate(lines) if line.startswith("Local dependence: item pairs ranked by adjusted Q3"))
    assert lines[at + 2].split()[1:3] == ["item4", "item5"] and float(lines[at + 2].split()[4]) > 0.05
    written = sorted(p.name for p in (tmp_path / "pictures").iterdir())
    assert "environment_graded.json" in written
    pictures = [p for p in written if p.endswith(".png")]
    assert pictures == ["cat.png", "cat_conditional.png", "cat_exposure.png", "cat_exposure_uncontrolled.png",
                        "cat_theta_history.png", "dif_curves.png", "environment_categories.png",
                        "environment_information.png", "environment_wright_map.png", "icc.png", "information.png",
                        "q3.png", "tcc.png"]
    # the polytomous section: the graded model on the reference grid, the bank read back bit for bit
    assert "log-likelihood -1090.5176, reference -1090.5176" in text
    assert "same bits True" in text
    assert all((tmp_path / "pictures" / p).stat().st_size > 1000 for p in pictures)
    # the README tells how many pictures the main job draws
    readme = " ".join((EXAMPLE.parents[1] / "README.md").read_text().split())
    said = re.search(r"draws (\w+) pictures", readme).group(1)
    assert NUMBERS.index(said) == len(pictures), f"the README says {said} pictures, the main job draws {len(pictures)}"
