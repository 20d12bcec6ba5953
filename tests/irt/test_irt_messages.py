"""Messages that lead with the fix, sane bounds on sizes, and file errors that are the package's own."""

from __future__ import annotations

import warnings

import numpy as np
import pytest

import korvane_irt as irt
from korvane_irt import _checks

pd = pytest.importorskip("pandas")


@pytest.fixture(scope="module")
def lsat():
    return irt.datasets.load_lsat6().matrix


@pytest.fixture(scope="module")
def model(lsat):
    return irt.fit(lsat, "2pl")


def _wide(seed=3):
    """Ten persons answering 300 items, persons and items swapped; the third item all right."""
    X = np.random.default_rng(seed).integers(0, 2, size=(10, 300))
    X[:, 2] = 1
    return X


def _frame_with_text(lsat):
    frame = pd.DataFrame(lsat[:50], columns=[f"q{j + 1}" for j in range(5)])
    frame.insert(0, "student", [f"s{i}" for i in range(50)])
    frame["school"] = "north"
    return frame


# Each case: what the user does, the exception, words that must be in the
# first sentence, and words that must be somewhere in the message.
MESSAGES = [
    ("persons and items swapped, fit", lambda X, m: irt.fit(_wide()), irt.ResponseError,
     ["transposed", "responses.T"], ["10 rows, 300 columns", "item3 (all right)"]),
    ("one person in a row of 300, fit", lambda X, m: irt.fit(_wide()[:1]), irt.ResponseError,
     ["transposed", "responses.T"], ["at least two persons"]),
    ("persons and items swapped, scoring", lambda X, m: m.score(X[:7].T.copy()), irt.ResponseError,
     ["transposed", "responses.T"], ["model has 5"]),
    ("id and group columns of text", lambda X, m: irt.fit(_frame_with_text(X)), irt.InputTypeError,
     ["'student', 'school'"], ["index_col='student'", "drop"]),
    ("group column of text in dif", lambda X, m: irt.dif(_frame_with_text(X), np.arange(50) % 2),
     irt.InputTypeError, ["'student', 'school'"], ["groups="]),
    ("non-integer value without labels", lambda X, m: irt.as_responses(np.where(np.eye(5, dtype=bool), 0.5, 0.0)),
     irt.ResponseError, ["row 1, column 1", "row 1 is the first row"], []),
    ("infinite value named by person and item",
     lambda X, m: irt.as_responses(pd.DataFrame({"q1": [0.0, 1.0, np.inf], "q2": [1.0, 0.0, 1.0]},
                                                index=["ann", "bob", "cy"])),
     irt.ResponseError, ["person 'cy', item 'q1'"], []),
    ("NaN parameter counted from item 1", lambda X, m: irt.IRTModel.from_parameters([1.0, 1.0, np.nan], np.zeros(3)),
     irt.ParameterError, ["item 3", "item 1 is the first"], []),
    ("n_quadpts of a million in fit", lambda X, m: irt.fit(X, n_quadpts=10**6), irt.ParameterError,
     ["n_quadpts=1,000,000", "at most 2,000"], []),
    ("n_quadpts of ten million in EAP scoring", lambda X, m: m.score(X, "eap", n_quadpts=10**7),
     irt.ParameterError, ["n_quadpts=10,000,000", "at most 2,000"], []),
    ("a billion Gibbs chains", lambda X, m: irt.gibbs(X, n_chains=10**9), irt.ParameterError,
     ["n_chains=1,000,000,000", "1..1,000"], []),
    ("Gibbs draws beyond memory", lambda X, m: irt.gibbs(X, n_iter=10**8, burnin=0, n_chains=1000),
     irt.ParameterError, ["n_chains=1,000 chains", "memory"], ["keep_theta=False"]),
    ("bootstrap replicates", lambda X, m: irt.bootstrap(X, 10**9), irt.ParameterError,
     ["n_bootstrap=1,000,000,000", "0..100,000"], []),
    ("bootstrap grid", lambda X, m: irt.bootstrap(X, 2, n_quad=10**6), irt.ParameterError,
     ["n_quad=1,000,000", "5..2,000"], []),
    ("simulated persons of a parametric bootstrap", lambda X, m: irt.bootstrap(m, 2, n_persons=10**12),
     irt.ParameterError, ["n_persons=1,000,000,000,000"], []),
    ("plausible values per person", lambda X, m: m.plausible_values(X, 10**6), irt.ParameterError,
     ["n_draws=1,000,000"], []),
    ("plausible values grid", lambda X, m: m.plausible_values(X, 2, n_quadpts=10**5), irt.ParameterError,
     ["n_quadpts=100,000", "at most 2,000"], []),
    ("adaptive tests of a huge design", lambda X, m: irt.simulate_cat(m, grid=np.zeros(10**5), replications=10**5),
     irt.ParameterError, ["100,000 abilities x replications=100,000", "10,000,000,000 adaptive tests"], []),
    ("CAT grid", lambda X, m: irt.simulate_cat(m, grid=[0.0], n_quad=10**6), irt.ParameterError,
     ["n_quad=1,000,000"], []),
    ("simulating more persons than memory holds", lambda X, m: m.simulate(np.broadcast_to(0.0, (10**11,))),
     irt.ParameterError, ["100,000,000,000 abilities on 5 items", "memory"], []),
    ("abilities of text", lambda X, m: m.simulate(["low", "high"]), irt.ParameterError, ["theta must be numbers"], []),
]


@pytest.mark.parametrize("case, action, kind, first, anywhere", MESSAGES, ids=[m[0] for m in MESSAGES])
def test_messages_lead_with_the_fix(lsat, model, case, action, kind, first, anywhere):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", irt.DataWarning)
        with pytest.raises(kind) as info:
            action(lsat, model)
    message = str(info.value)
    first_sentence = message.split(". ")[0]
    for word in first:
        assert word in first_sentence, (case, message)
    for word in anywhere:
        assert word in message, (case, message)


def test_empty_persons_are_named_by_row_from_one_or_by_id(lsat):
    X = lsat[:20].astype(float)
    X[[0, 7]] = np.nan
    with pytest.warns(irt.DataWarning) as plain:
        irt.as_responses(X)
    text = " ".join(str(w.message) for w in plain)
    assert "rows 1, 8; row 1 is the first row" in text, text
    frame = pd.DataFrame(X, index=[f"p{i}" for i in range(20)])
    with pytest.warns(irt.DataWarning) as labelled:
        irt.as_responses(frame)
    text = " ".join(str(w.message) for w in labelled)
    assert "persons 'p0', 'p7'" in text, text


# Sizes the checks accept must pass through unchanged; the limits are where the messages say.
COUNTS = [
    (5, "n", 1, 10, 5),
    (np.int64(10), "n", 1, 10, 10),
    (0, "n", 0, None, 0),
]
BAD_COUNTS = [
    (11, "n", 1, 10, "n=11 is outside 1..10"),
    (-1, "n", 0, None, "n must be at least 0"),
    (True, "n", 1, 10, "n must be an integer from 1 to 10"),
    (2.0, "n", 1, 10, "not 2.0"),
    ("3", "n", 1, None, "of at least 1"),
]


@pytest.mark.parametrize("value, name, low, high, expected", COUNTS)
def test_counts_in_range_are_returned_as_int(value, name, low, high, expected):
    got = _checks.check_count(value, name, low, high)
    assert got == expected and type(got) is int


@pytest.mark.parametrize("value, name, low, high, words", BAD_COUNTS)
def test_counts_out_of_range_name_the_argument_and_limit(value, name, low, high, words):
    with pytest.raises(irt.ParameterError, match=words.replace(".", r"\.")):
        _checks.check_count(value, name, low, high)


@pytest.mark.parametrize("nodes", [5, 61, 2000])
def test_grid_sizes_within_the_limits_are_accepted(nodes):
    grid, weights = irt.normal_grid(nodes)
    assert grid.size == nodes and weights.sum() == pytest.approx(1.0)


def test_memory_check_refuses_what_the_machine_cannot_hold():
    spare = _checks.available_memory()
    assert spare > 0
    _checks.check_memory(1 << 20, "a small table", "none needed")
    with pytest.raises(irt.ParameterError, match="a huge table would need about .* of memory, more than .*; make it smaller"):
        _checks.check_memory(4.0 * spare, "a huge table", "make it smaller")


def test_install_hints_work_from_a_checkout_and_from_anywhere():
    hint = _checks.install_hint("matplotlib", "plot")
    assert "python3 -m pip install matplotlib" in hint
    assert "python3 -m pip install '.[plot]'" in hint
    assert "korvane[" not in hint


def _files(root):
    """Small response files: well-formed CSV and Parquet, a ragged CSV, a CSV with an id column."""
    frame = pd.DataFrame({"q1": [0, 1, 1], "q2": [1, 0, 1]})
    frame.to_csv(root / "ok.csv", index=False)
    frame.to_parquet(root / "ok.parquet")
    (root / "ragged.csv").write_text("id,q1,q2\na,1,0\nb,0,1,1\nc,1\n")
    (root / "ids.csv").write_text("student,q1,q2\nann,1,0\nbob,0,1\n")
    return root


# Each case: the call, the exception, words of the message, the type of the
# reader's exception kept as the cause (None when the package found the fault first).
FILE_MISTAKES = [
    ("ragged CSV", lambda r, read: read(r / "ragged.csv", id_column="id"), irt.ResponseError,
     ["ragged.csv", "different numbers of fields", "one value per column"], ValueError),
    ("id column read as an item", lambda r, read: read(r / "ids.csv"), irt.InputTypeError,
     ["'student'", "ids.csv", "id_column='student'"], None),
    ("id column listed among the items", lambda r, read: read(r / "ids.csv", items=["student", "q1"]),
     irt.InputTypeError, ["'student'", "id_column="], None),
    ("Parquet read as CSV", lambda r, read: read(r / "ok.parquet", file_format="csv"), irt.ResponseError,
     ["ok.parquet", "is a Parquet file", "file_format='parquet'"], None),
    ("CSV read as Parquet", lambda r, read: read(r / "ok.csv", file_format="parquet"), irt.ResponseError,
     ["ok.csv", "not a Parquet file", "file_format='csv'"], None),
    ("blocksize 0", lambda r, read: read(r / "ok.csv", blocksize=0), irt.ParameterError,
     ["blocksize", "at least 1 byte"], None),
    ("missing file", lambda r, read: read(r / "nope.csv"), irt.ResponseError,
     ["nope.csv", "no file"], FileNotFoundError),
    ("pattern matching nothing", lambda r, read: read(str(r / "nope-*.csv")), irt.ResponseError,
     ["nope-*.csv", "no file matches"], OSError),
]


@pytest.mark.parametrize("case, action, kind, words, cause", FILE_MISTAKES, ids=[m[0] for m in FILE_MISTAKES])
def test_reading_files_fails_with_the_package_errors(tmp_path, case, action, kind, words, cause):
    pytest.importorskip("dask.dataframe")
    pytest.importorskip("pyarrow")
    root = _files(tmp_path)
    with pytest.raises(kind) as info:
        action(root, irt.read_responses)
    message = str(info.value)
    for word in words:
        assert word in message, (case, message)
    if cause is not None:
        assert isinstance(info.value.__cause__, cause), (case, repr(info.value.__cause__))


def test_a_file_read_with_its_id_column_gives_the_codes(tmp_path):
    pytest.importorskip("dask.dataframe")
    data = irt.read_responses(_files(tmp_path) / "ids.csv", id_column="student")
    assert data.item_names == ("q1", "q2")
    assert data.matrix.compute().tolist() == [[1, 0], [0, 1]]
    assert list(data.person_ids.compute()) == ["ann", "bob"]


RANGES = [
    (("theta_range", (-3, 3)), (-3.0, 3.0)),
    (("guessing_prior", (5, 17)), (5.0, 17.0)),
]
BAD_RANGES = [
    ("theta_range", (3.0, -3.0), "low < high"),
    ("theta_range", "ab", "two numbers"),
    ("theta_range", (-1e308, 1e308), "N(0, 1) scale"),
    ("guessing_prior", (1.0, np.inf), "finite numbers of at least 1"),
    ("guessing_prior", 3, "two numbers"),
]


@pytest.mark.parametrize("call, expected", RANGES)
def test_pairs_in_range_are_returned_as_floats(call, expected):
    name, value = call
    check = _checks.check_range if name == "theta_range" else _checks.check_beta_prior
    assert check(value, name) == expected


@pytest.mark.parametrize("name, value, words", BAD_RANGES)
def test_pairs_out_of_range_name_the_argument(name, value, words):
    check = _checks.check_range if name == "theta_range" else _checks.check_beta_prior
    with pytest.raises(irt.ParameterError, match=name) as info:
        check(value, name)
    assert words in str(info.value)


FOREIGN_BEFORE = [
    ("abilities at the float limit", lambda m: m.probability([1e308])),
    ("a grid as wide as the float range", lambda m: irt.normal_grid(21, 1e300)),
    ("complex DataFrame columns", lambda m: irt.as_responses(pd.DataFrame({"q1": [1 + 1j, 0j], "q2": [0, 1]}))),
    ("text ability range", lambda m: m.score([[0, 1, 0, 1, 1]], theta_range="ab")),
    ("model saved to a number", lambda m: m.save(3)),
    ("model saved into a missing directory", lambda m: m.save("/nonexistent-dir/model.json")),
    ("model file of random bytes", lambda m: irt.load_model(_bytes_file())),
    ("text among a family's parameters", lambda m: irt.IRTModel.from_parameters(model="graded", parameters=["p"])),
    ("text category codes", lambda m: irt.IRTModel.from_parameters(model="graded", parameters=[[1.0, -1.0, 1.0]],
                                                                   categories=["cde"])),
    ("text abilities for a picture", lambda m: irt.plotting.plot_information(m, theta=["low", "high"])),
]


def _bytes_file():
    import tempfile

    fh = tempfile.NamedTemporaryFile(suffix=".json", delete=False)
    fh.write(b"\x00\x82\xff\xfe")
    fh.close()
    return fh.name


@pytest.mark.parametrize("case, action", FOREIGN_BEFORE, ids=[c[0] for c in FOREIGN_BEFORE])
def test_fuzz_findings_give_the_package_errors_and_no_foreign_warning(model, case, action):
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # a NumPy or pandas warning fails the test
        with pytest.raises(irt.KorvaneIRTError) as info:
            action(model)
    assert str(info.value)


@pytest.mark.parametrize("dtype", [np.float16, np.float32])
def test_short_floats_convert_without_overflow_warnings(dtype):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        got = irt.as_responses(np.array([[0, 1], [1, np.nan]], dtype), check=False).matrix
    assert got.tolist() == [[0, 1], [1, -1]]


def test_a_missing_family_value_is_the_package_error_and_still_a_key_error():
    graded = irt.families.get_family("graded")
    with pytest.raises(irt.ParameterError) as info:
        graded.from_irt({"a": np.array([1.0])}, 3)
    assert isinstance(info.value, KeyError)
    assert "b1" in str(info.value) and not str(info.value).startswith("'")


@pytest.mark.parametrize("call", [
    lambda X: irt.dif(X[:200], np.arange(200) % 2, anchor=[7]),
    lambda X: irt.plotting.plot_sx2(irt.item_fit(irt.fit(X, "2pl"), X), 7),
])
def test_item_indices_out_of_range_say_they_count_from_zero(lsat, call):
    with pytest.raises(irt.ParameterError, match=r"indices count from 0, as in Python: 0\.\.4"):
        call(lsat)


# Found by tools/fuzz_irt.py: fit() converted guessing_prior with float() and started c at its mode.
@pytest.mark.parametrize("prior, kind", [(3, irt.ParameterError), (("a", 1), irt.ParameterError),
                                         ((1.0, np.inf), irt.ParameterError)])
def test_guessing_prior_of_the_wrong_kind_is_a_parameter_error(lsat, prior, kind):
    with pytest.raises(kind, match="guessing_prior"):
        irt.fit(lsat, "3pl", guessing_prior=prior, se=False)


def test_a_guessing_prior_with_alpha_one_fits(lsat):
    # Beta(1, 30) has its mode at c = 0: the asymptotes head for the boundary, where their logit has
    # no finite maximum, and the fit says it did not converge instead of failing at the start
    with pytest.warns(irt.DataWarning, match="did not converge"):
        model = irt.fit(lsat, "3pl", guessing_prior=(1.0, 30.0), se=False)
    assert np.all((model.guessing >= 0.0) & (model.guessing < 0.05))
    assert not model.converged


@pytest.mark.parametrize("call", [
    lambda X: irt.fit(X, "2pl", max_iter=2**63),
    lambda X: irt.fit(X, "graded", max_iter=10**9),
    lambda X: irt.bootstrap(X, 2, max_iter=10**9),
])
def test_e_step_counts_beyond_any_fit_are_refused_at_once(lsat, call):
    with pytest.raises(irt.ParameterError, match=r"max_iter=.* is outside 1\.\.100,000"):
        call(lsat)


HUGE = 10**5000  # beyond the 4,300 digits Python prints, and beyond the float range
LONG = "x" * 100_000


@pytest.mark.parametrize("case, action", [
    ("max_iter huge", lambda X, m: irt.fit(X, max_iter=HUGE)),
    ("n_quadpts huge", lambda X, m: irt.fit(X, n_quadpts=HUGE)),
    ("n_quadpts long text", lambda X, m: irt.fit(X, n_quadpts=LONG)),
    ("tol huge", lambda X, m: irt.fit(X, tol=HUGE)),
    ("tol long text", lambda X, m: irt.fit(X, tol=LONG)),
    ("seed huge", lambda X, m: m.plausible_values(X, seed=HUGE)),
    ("theta range huge", lambda X, m: m.score(X, method="map", theta_range=(-HUGE, 1.0))),
    ("guessing prior huge", lambda X, m: irt.fit(X, "3pl", guessing_prior=(HUGE, 2.0))),
])
def test_huge_numbers_and_long_text_get_a_short_message(lsat, model, case, action):
    with pytest.raises(irt.ParameterError) as info:
        action(lsat, model)
    assert len(str(info.value)) < 400


@pytest.mark.parametrize("names, words", [
    (["a", "a", "b"], "unique; repeated: a"),
    ("abc", "not one string"),
])
def test_known_parameters_need_one_distinct_name_per_item(names, words):
    with pytest.raises(irt.ParameterError, match=words):
        irt.IRTModel.from_parameters([1.0, 1.2, 0.8], [0.0, 0.5, -0.5], item_names=names)
