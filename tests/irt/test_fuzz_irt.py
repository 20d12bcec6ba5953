"""The layer fuzz (tools/fuzz_irt.py) judges calls rightly: what it reports
as a failure is one (a foreign exception or warning, a result that does not
print, a changed argument, a hang, a forged file or session taken, an unsafe
save), what the package does right passes, and every call is rebuilt from
its number."""

import importlib.util
import os
import re
import shutil
import stat
import subprocess
import sys
import time
import warnings
from pathlib import Path

import numpy as np
import pytest

import korvane_irt as irt

ROOT = Path(__file__).resolve().parents[2]
_source = importlib.util.spec_from_file_location("fuzz_irt", ROOT / "tools" / "fuzz_irt.py")
F = importlib.util.module_from_spec(_source)
_source.loader.exec_module(F)


@pytest.fixture(scope="module")
def bank():
    return irt.IRTModel.from_parameters([1.0, 1.3, 0.8, 1.6, 0.9], [-1.0, 0.0, 0.5, 1.0, -0.5])


def judge(monkeypatch, tmp_path, fn, *args):
    monkeypatch.setattr(F, "build_call", lambda seed, tmp, models, datasets: ("call", fn, args, {}))
    return F.run_one(0, tmp_path, {}, {})


class Unprintable:
    def __init__(self, where, exc):
        self.where, self.exc = where, exc

    def __repr__(self):
        if self.where == "repr":
            raise self.exc
        return "Unprintable()"

    @property
    def table(self):
        if self.where == "table":
            raise self.exc
        return "rows"


def _warn(category):
    warnings.warn("careful", category)
    return 1


def _modify(x):
    x[0] = 5.0


@pytest.mark.parametrize("fn, args, verdict", [
    (lambda: 1.0, (), None),
    (lambda: (_ for _ in ()).throw(irt.ResponseError("bad codes")), (), None),
    (lambda: _warn(irt.DataWarning), (), None),
    (lambda: {}["x"], (), r"foreign builtins\.KeyError"),
    (lambda: [0][3], (), r"foreign builtins\.IndexError"),
    (lambda: (_ for _ in ()).throw(MemoryError()), (), r"foreign builtins\.MemoryError"),
    (lambda: _warn(RuntimeWarning), (), r"foreign warning RuntimeWarning"),
    (lambda: Unprintable("repr", ValueError("x")), (), r"printing the result raised builtins\.ValueError"),
    # a result checked only when printed: even the package's own error is a failure there
    (lambda: Unprintable("table", irt.ParameterError("late")), (), r"printing the result raised .*ParameterError"),
    (lambda: (1, Unprintable("repr", TypeError("x"))), (), r"printing the result raised builtins\.TypeError"),
    (_modify, (np.zeros(3),), r"argument 0 was modified"),
    (lambda: (_ for _ in ()).throw(F.Fault("a forged file was taken")), (), r"^call: a forged file was taken$"),
], ids=["returns", "own-error", "data-warning", "key-error", "index-error", "memory-error", "runtime-warning",
        "repr-fails", "table-fails-late", "part-fails", "modifies", "fault"])
def test_each_outcome_is_judged(monkeypatch, tmp_path, fn, args, verdict):
    fault = judge(monkeypatch, tmp_path, fn, *args)
    if verdict is None:
        assert fault is None
    else:
        assert fault is not None and re.search(verdict, fault), fault


@pytest.mark.parametrize("blocking", ["sleep", "fifo"])
def test_a_call_that_does_not_return_is_a_hang(monkeypatch, tmp_path, blocking):
    monkeypatch.setattr(F, "CALL_SECONDS", 1)
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)

    def wait():
        if blocking == "sleep":
            time.sleep(30)
        else:
            fifo.read_bytes()  # no writer: open() waits for ever

    started = time.monotonic()
    fault = judge(monkeypatch, tmp_path, wait)
    assert fault == "call: no return after 1 s"
    assert time.monotonic() - started < 20


def test_calls_are_rebuilt_from_their_number(tmp_path):
    datasets, models = F._setup()
    for seed in range(50):
        built = []
        for _ in range(2):
            folder = tmp_path / str(seed)
            shutil.rmtree(folder, ignore_errors=True)
            folder.mkdir()
            built.append(F.build_call(seed, folder, models, datasets))
        (desc, _, args, kw), (desc2, _, args2, kw2) = built
        assert desc == desc2
        assert F.same(list(args), list(args2)) and F.same(kw, kw2), seed


def _first_call(*options):
    out = subprocess.run([sys.executable, str(ROOT / "tools" / "fuzz_irt.py"), "--calls", "0", *options],
                         capture_output=True, text=True, timeout=60, check=True)
    return int(re.search(r"calls from (\d+) \(repeat this run with --start \1\)", out.stdout).group(1))


def test_runs_start_from_a_new_number_unless_given():
    assert _first_call("--start", "17") == 17
    firsts = {_first_call() for _ in range(3)}
    assert len(firsts) == 3


# -- save: a writer that replaces the path is caught, a safe one passes -----------------------------

def _replacing(text):
    def save(path):  # a temporary file renamed over the path: new mode, links and FIFOs replaced
        path = Path(path)
        temporary = path.with_name(path.name + ".tmp")
        temporary.write_text(text)
        os.chmod(temporary, 0o644)
        os.replace(temporary, path)
    return save


def _leaving_temporary(text):
    def save(path):
        Path(path).with_name("model.json.part").write_text(text[:10])
        raise irt.ModelFileError("disk full")
    return save


def _safe(text):
    def save(path):  # through links, regular files only, the target's mode (0600 when new)
        path = str(path)
        if "\x00" in path:
            raise irt.ModelFileError("a NUL in the path")
        try:
            info = os.stat(path)
        except FileNotFoundError:
            info = None
        except OSError as exc:
            raise irt.ModelFileError(str(exc)) from None
        if info is not None and not stat.S_ISREG(info.st_mode):
            raise irt.ModelFileError("not a regular file")
        real = Path(os.path.realpath(path))
        if not real.parent.is_dir():
            raise irt.ModelFileError("no such folder")
        mode = stat.S_IMODE(info.st_mode) if info is not None else 0o600
        temporary = real.with_name(f".{real.name}.tmp")
        fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode)
        with os.fdopen(fd, "w") as handle:
            handle.write(text)
        os.chmod(temporary, mode)
        os.replace(temporary, real)
    return save


class Saver:
    """The bank with another save()."""

    def __init__(self, model, save):
        self.model, self.save = model, save
        self.item_names = model.item_names

    def probability(self, theta):
        return self.model.probability(theta)


@pytest.fixture(scope="module")
def bank_text(bank, tmp_path_factory):
    path = tmp_path_factory.mktemp("bank") / "bank.json"
    bank.save(path)
    return path.read_text()


@pytest.mark.parametrize("writer, target, value, fault", [
    (_replacing, "existing", 0, r"mode 0o644, not 0o600"),
    (_replacing, "symlink", 1, r"replaced the link"),
    (_replacing, "fifo", 0, r"replaced a FIFO"),
    (_replacing, "new", 2, r"mode 0o644, not 0o600"),
    (_leaving_temporary, "new", 0, r"save refused a writable new target"),
    (_leaving_temporary, "fifo", 0, r"left \['model.json.part'\]"),
])
def test_unsafe_saves_are_caught(tmp_path, bank, bank_text, writer, target, value, fault):
    with pytest.raises(F.Fault) as caught:
        F._save_checked(Saver(bank, writer(bank_text)), tmp_path, target, value)
    assert re.search(fault, str(caught.value)), caught.value


@pytest.mark.parametrize("target", F.SAVE_TARGETS)
@pytest.mark.parametrize("value", [0, 1, 2])
def test_safe_saves_pass(tmp_path, bank, bank_text, target, value):
    (tmp_path / "fake").mkdir()
    F._save_checked(Saver(bank, _safe(bank_text)), tmp_path / "fake", target, value)
    (tmp_path / "package").mkdir()
    F._save_checked(bank, tmp_path / "package", target, value)


# -- bank files and sessions: a reader that takes everything is caught; the package passes ----------

REFUSED_BANK_TAMPERS = ["guessing", "parameters", "item_model", "kind", "categories", "drop_item", "unknown_key",
                        "repeated_key", "deep", "truncated", "version", "nan", "fifo"]


@pytest.mark.parametrize("tamper", REFUSED_BANK_TAMPERS)
def test_a_bank_reader_that_takes_everything_is_caught(monkeypatch, tmp_path, bank, tamper):
    monkeypatch.setattr(irt, "load_model", lambda path: bank)
    with pytest.raises(F.Fault, match="load_model took a bank file with"):
        F._bank_round_trip(bank, tmp_path, tamper, 7)


def test_a_bank_reader_that_changes_the_model_is_caught(monkeypatch, tmp_path, bank):
    other = irt.IRTModel.from_parameters([1.0, 1.3, 0.8, 1.6, 0.9], [-1.0, 0.0, 0.5, 1.0, -0.4])
    monkeypatch.setattr(irt, "load_model", lambda path: other)
    with pytest.raises(F.Fault, match="other probabilities"):
        F._bank_round_trip(bank, tmp_path, "none", 7)


@pytest.mark.parametrize("tamper", [t for t in F.BANK_TAMPERS if t != "many_items"])
def test_the_bank_reader_passes_the_check(tmp_path, bank, tamper):
    try:
        F._bank_round_trip(bank, tmp_path, tamper, 7)
    except irt.ModelFileError:
        assert tamper not in ("none", "symlink")


SESSION_REFUSED = ["seed", "theta_history", "se_history", "nan_history", "response_code", "item_range", "duplicate",
                   "extra_response", "bank", "format", "version", "unknown_rule", "rule_value", "enemies",
                   "past_stop", "truncated", "deep"]


@pytest.mark.parametrize("tamper", SESSION_REFUSED)
def test_a_session_reader_that_takes_everything_is_caught(monkeypatch, bank, tamper):
    lax = irt.CATSession(bank, seed=3)
    monkeypatch.setattr(irt.CATSession, "from_json", classmethod(lambda cls, text, model: lax))
    with pytest.raises(F.Fault, match="from_json took a saved session with"):
        F._session_round_trip(bank, {"seed": 3}, 3, tamper, 11)


def test_a_session_that_does_not_continue_as_saved_is_caught(monkeypatch, bank):
    fresh = irt.CATSession(bank, seed=3)  # the answers lost
    monkeypatch.setattr(irt.CATSession, "from_json", classmethod(lambda cls, text, model: fresh))
    with pytest.raises(F.Fault, match="does not continue as the saved one"):
        F._session_round_trip(bank, {"seed": 3}, 3, "none", 11)


@pytest.mark.parametrize("tamper", F.SESSION_TAMPERS)
@pytest.mark.parametrize("rules", [{"seed": 3}, {"seed": 5, "max_items": 2}], ids=["open", "stopped"])
def test_the_session_reader_passes_the_check(bank, tamper, rules):
    try:
        F._session_round_trip(bank, rules, 3, tamper, 11)
    except irt.KorvaneIRTError:
        assert tamper not in ("none",)


def test_a_code_past_int32_taken_is_caught(monkeypatch):
    data = [[0, 1, 2**40], [2**32 + 1, 0, 1], [1, 1, 0]]
    monkeypatch.setattr(irt, "as_responses", lambda data, **kw: data)
    with pytest.raises(F.Fault, match="int32"):
        F._as_responses_checked(data, missing=2**40)
    # the missing code itself may be past the range
    F._as_responses_checked([[0, 1, 2**40], [1, 0, 1]], missing=2**40)
    monkeypatch.undo()
    with pytest.raises(irt.ResponseError):
        F._as_responses_checked(data, missing=2**40)
