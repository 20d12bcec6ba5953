"""Response intake and the user mistakes it must catch."""

import warnings

import numpy as np
import pytest

import korvane
import korvane_irt as irt
from korvane_irt import errors
from korvane_irt._intake import as_parameter, as_responses


@pytest.fixture(scope="module")
def lsat():
    return irt.datasets.load_lsat6().matrix


def _model():
    return irt.IRTModel.from_parameters([0.8, 0.7, 0.9, 0.7, 0.7], [-3.4, -1.4, -0.3, -1.9, -3.1])


def _kernel_failure():
    X = np.zeros((2, 3), dtype=np.int32)
    errors.kernel_call(korvane.compute_log_likelihoods_2pl, X, np.zeros(3), np.ones(2), np.zeros(3))


# Each case: what the user does, the exception or warning, words the message must contain.
MISTAKES = [
    ("codes 1 and 2", lambda X: irt.fit(X + 1), irt.ResponseError, ["codes 1 and 2", "recode them to 0 and 1"]),
    ("missing code 9", lambda X: irt.fit(np.where(np.arange(X.size).reshape(X.shape) % 97 == 0, 9, X)),
     irt.ResponseError, ["codes 0, 1 and 9", "missing=9"]),
    ("transposed matrix", lambda X: as_responses(X.T), irt.DataWarning, ["more items (1000) than persons (5)", "responses.T"]),
    ("transposed matrix scored", lambda X: _model().score(X[:7].T.copy()), irt.ResponseError, ["transposed"]),
    ("n_quadpts 0", lambda X: irt.fit(X, n_quadpts=0), irt.ParameterError, ["n_quadpts=0", "at least 5"]),
    ("n_quadpts 1", lambda X: irt.fit(X, n_quadpts=1), irt.ParameterError, ["n_quadpts=1"]),
    ("NaN parameters", lambda X: irt.IRTModel.from_parameters([1.0, np.nan, 1.0, 1.0, 1.0], np.zeros(5)),
     irt.ParameterError, ["discrimination", "NaN", "item 2", "item 1 is the first"]),
    ("parameters too long", lambda X: irt.IRTModel.from_parameters(np.ones(6), np.zeros(5)),
     irt.ParameterError, ["6 values", "5 items"]),
    ("parameters too short for the data", lambda X: irt.IRTModel.from_parameters(np.ones(4), np.zeros(4)).score(X),
     irt.ResponseError, ["5 items", "model has 4"]),
    ("item nobody answered", lambda X: irt.fit(np.column_stack([X, np.full(len(X), -1)])),
     irt.ResponseError, ["nobody answered", "item6"]),
    ("item without variance", lambda X: irt.fit(np.column_stack([X, np.ones(len(X), int)])),
     irt.ResponseError, ["item6 (all right)", "remove"]),
    ("fractional codes", lambda X: as_responses(X * 0.5), irt.ResponseError, ["non-integer value 0.5"]),
    ("text codes", lambda X: as_responses(X.astype(str)), irt.InputTypeError, ["numeric", "text"]),
    ("one person as a vector", lambda X: _model().score(X[0]), irt.ResponseError, ["2-D", "[row]"]),
    ("infinite value", lambda X: as_responses(np.where(X == 1, np.inf, 0.0)), irt.ResponseError, ["inf"]),
    ("unknown model", lambda X: irt.fit(X, "4pl"), irt.ParameterError,
     ["unknown item model '4pl'", "'2pl', '1pl', '3pl', 'graded'"]),
    ("unknown scoring method", lambda X: _model().score(X, "mle"), irt.ParameterError, ["'eap'", "'ml'"]),
    ("kernel failure", lambda X: _kernel_failure(), irt.KernelError, ["compute_log_likelihoods_2pl"]),
]


@pytest.mark.parametrize("case, action, kind, words", MISTAKES, ids=[m[0] for m in MISTAKES])
def test_user_mistakes_give_clear_errors_or_warnings(lsat, case, action, kind, words):
    if issubclass(kind, Warning):
        with pytest.warns(kind) as record:
            action(lsat)
        message = " ".join(str(w.message) for w in record)
    else:
        with pytest.raises(kind) as info:
            action(lsat)
        message = str(info.value)
        # everything the package raises is an ordinary, catchable exception
        assert isinstance(info.value, Exception) and isinstance(info.value, irt.KorvaneIRTError)
    for word in words:
        assert word in message, (case, message)


def test_kernel_error_keeps_the_original_failure():
    try:
        _kernel_failure()
    except Exception as exc:  # noqa: BLE001 - the point: `except Exception` catches it
        assert isinstance(exc, irt.KernelError)
        assert type(exc.__cause__).__name__ == "KernelFailure"
        assert str(exc.__cause__) in str(exc)
    else:
        pytest.fail("no error")
    # anything else passes through unchanged
    with pytest.raises(TypeError):
        errors.kernel_call(korvane.compute_log_likelihoods_2pl, np.zeros((2, 2)), np.zeros(3), np.ones(2), np.zeros(2))


def test_errors_are_builtin_subclasses():
    assert issubclass(irt.ResponseError, ValueError) and issubclass(irt.ParameterError, ValueError)
    assert issubclass(irt.InputTypeError, TypeError) and issubclass(irt.DataWarning, UserWarning)


def test_missing_code_9_is_missing_and_the_fit_goes_through(lsat):
    X = lsat.copy()
    X[::50, 2] = 9
    r = as_responses(X, missing=9)
    assert np.all(r.matrix[::50, 2] == -1) and r.matrix.dtype == np.int32
    m = irt.fit(X, missing=9)
    ref = irt.fit(np.where(X == 9, -1, X))
    np.testing.assert_allclose(m.difficulty, ref.difficulty)


@pytest.mark.parametrize(
    "convert",
    [
        lambda X: X.astype(np.int64),
        lambda X: X.astype(np.uint8),
        lambda X: X.astype(bool),
        lambda X: X.astype(np.float32),
        lambda X: X.tolist(),
        lambda X: np.asfortranarray(X),
        lambda X: X[:, ::-1][:, ::-1],
    ],
    ids=["int64", "uint8", "bool", "float32", "list", "fortran", "strided"],
)
def test_any_numeric_array_like_gives_the_same_int32_matrix(lsat, convert):
    r = as_responses(convert(lsat))
    assert r.matrix.dtype == np.int32 and r.matrix.flags.c_contiguous
    np.testing.assert_array_equal(r.matrix, lsat)


def test_missing_markers_become_minus_one():
    X = np.array([[1.0, np.nan, 0.0], [0.0, 1.0, 9.0], [1.0, 0.0, -3.0]])
    r = as_responses(X, missing=9, check=False)
    np.testing.assert_array_equal(r.matrix, [[1, -1, 0], [0, 1, -1], [1, 0, -3]])
    masked = np.ma.masked_array([[1, 0, 1], [0, 1, 1]], mask=[[0, 1, 0], [0, 0, 1]])
    np.testing.assert_array_equal(as_responses(masked, check=False).matrix, [[1, -1, 1], [0, 1, -1]])
    lists = [[1, None, 0], [0, 1, 1]]
    np.testing.assert_array_equal(as_responses(lists, check=False).matrix, [[1, -1, 0], [0, 1, 1]])
    # several missing codes at once, and int32 input is not modified in place
    Y = np.array([[8, 1], [9, 0]], dtype=np.int32)
    np.testing.assert_array_equal(as_responses(Y, missing=[8, 9], check=False).matrix, [[-1, 1], [-1, 0]])
    assert Y[0, 0] == 8


def test_int32_input_is_used_without_a_copy(lsat):
    assert as_responses(lsat).matrix is lsat


def test_dataframe_gives_item_names_and_person_ids():
    pd = pytest.importorskip("pandas")
    frame = pd.DataFrame({"q1": [1, 0, 1, None], "q2": [0, 1, 1, 0]}, index=["ann", "bob", "cy", "dee"])
    r = as_responses(frame)
    assert r.item_names == ("q1", "q2")
    assert list(r.person_ids) == ["ann", "bob", "cy", "dee"]
    np.testing.assert_array_equal(r.matrix, [[1, 0], [0, 1], [1, 1], [-1, 0]])
    frame2 = pd.DataFrame({"q1": pd.array([1, 0, pd.NA], dtype="Int64"), "q2": [0, 1, 1]})
    np.testing.assert_array_equal(as_responses(frame2).matrix, [[1, 0], [0, 1], [-1, 1]])
    assert as_responses(frame2).person_ids is None


def test_warnings_name_the_items_and_persons():
    X = np.array([[1, 1, -1, 0], [0, 1, -1, 1], [-1, 1, -1, -1], [1, 1, -1, 0], [0, 1, -1, 1]])
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        as_responses(X, item_names=["a", "b", "c", "d"])
    text = [str(w.message) for w in record]
    assert all(issubclass(w.category, irt.DataWarning) for w in record)
    assert any("nobody answered the items c" in t for t in text)
    assert any("items b" in t and "no variance" in t for t in text)
    assert not any("answered no item" in t for t in text)
    with pytest.warns(irt.DataWarning, match=r"1 person answered no item \(row 3; row 1 is the first row\)"):
        as_responses(np.array([[1, 0], [0, 1], [-1, -1], [1, 1], [0, 0]]))


@pytest.mark.parametrize(
    "values, message",
    [([1.0, 2.0], "2 values but there are 3 items"), ([[1.0, 2.0, 3.0]], "1-D"), ([1.0, np.inf, 0.0], "infinite"),
     (["x", "y", "z"], "must be numbers")],
)
def test_parameter_checks(values, message):
    with pytest.raises(irt.ParameterError, match=message):
        as_parameter(values, 3, "difficulty")
    np.testing.assert_array_equal(as_parameter(0.2, 3, "guessing"), [0.2, 0.2, 0.2])


def test_tables_without_pandas(monkeypatch):
    from korvane_irt import _tables

    monkeypatch.setattr(_tables, "_pandas", lambda: None)
    t = _tables.make_table({"x": [1.0, 2.0], "n": np.array([3, 4])}, index=["alpha", "b"])
    assert t.dtype.names == ("item", "x", "n") and t["item"][0] == "alpha" and t["n"][1] == 4
    with pytest.raises(ValueError, match="differ in length"):
        _tables.make_table({"x": [1.0, 2.0]}, index=["a"])


def test_no_pandas_installed_at_all(monkeypatch, lsat):
    # the whole path without pandas importable: intake, fit, tables
    import builtins

    real_import = builtins.__import__

    def no_pandas(name, *args, **kwargs):
        if name == "pandas" or name.startswith("pandas."):
            raise ImportError("no pandas here")
        return real_import(name, *args, **kwargs)

    monkeypatch.setattr(builtins, "__import__", no_pandas)
    assert not irt._tables.have_pandas()
    m = irt.fit(lsat, se=False)
    assert isinstance(m.items, np.ndarray)
    assert isinstance(m.score(lsat[:3]).table, np.ndarray)


# Codes beyond the int32 matrix are refused wherever they stand, unless they
# are the missing code; none may wrap around to another code.
WIDE_CODES = [
    ("wraps to 1 beside a missing code", [[0, 1, 2**40], [2**32 + 1, 0, 1], [1, 1, 0]], 2**40, "4294967297"),
    ("negative wide code", [[0, 1, 2**40], [-(2**33), 0, 1], [1, 1, 0]], 2**40, "-8589934592"),
    ("uint64 beyond int64 range", np.array([[0, 1], [2**63 + 7, 0]], dtype=np.uint64), None, "9223372036854775815"),
    ("one above 2**53, missing 2**53", np.array([[0, 2**53 + 1], [1, 0]], dtype=np.int64), 2**53,
     "9007199254740993"),
    ("float code", [[0.0, 1.0], [2.0**40, 1.0]], None, "too large"),
]


@pytest.mark.parametrize("case, data, missing, code", WIDE_CODES, ids=[c[0] for c in WIDE_CODES])
def test_codes_beyond_int32_are_refused_not_wrapped(case, data, missing, code):
    with pytest.raises(irt.ResponseError, match="too large") as info:
        as_responses(data, missing=missing, model=None, check=False)
    assert code in str(info.value)


@pytest.mark.parametrize("data, missing, expected", [
    ([[0, 1, 2**40], [1, 0, 1]], 2**40, [[0, 1, -1], [1, 0, 1]]),
    (np.array([[0, 2**63 + 5], [1, 0]], dtype=np.uint64), 2**63 + 5, [[0, -1], [1, 0]]),
    (np.array([[0, 2**53 + 1], [1, 2**53]], dtype=np.int64), [2**53 + 1, 2**53], [[0, -1], [1, -1]]),
    (np.array([[7, 1], [0, 2**31 - 1]], dtype=np.uint32), 7, [[-1, 1], [0, 2**31 - 1]]),
])
def test_wide_missing_codes_are_matched_exactly(data, missing, expected):
    out = as_responses(data, missing=missing, model=None, check=False).matrix
    assert out.dtype == np.int32
    assert out.tolist() == expected


def test_a_boolean_missing_code_is_refused():
    with pytest.raises(irt.ParameterError, match="missing must be a number"):
        as_responses([[0, 1], [1, 0]], missing=True)


def _polytomous(high_code):
    X = np.column_stack([np.resize([0, 1, 2], 20), np.resize([0, 1, 2], 20)])
    X[0, 1] = high_code
    return X


@pytest.mark.parametrize("high_code", [100_000, 2_000_000_000])
def test_a_huge_polytomous_code_is_refused_before_any_set_of_codes_is_built(high_code):
    # codes 0..high_code would be high_code + 1 categories: refused by the
    # category limit with a short message, not by building every code up to it
    with pytest.raises(irt.ResponseError) as info:
        irt.fit(_polytomous(high_code), "graded")
    message = str(info.value)
    assert f"at most {irt._checks.MAX_CATEGORIES}" in message and f"{high_code + 1:,} categories" in message
    assert len(message) < 400


def test_empty_categories_are_listed_briefly():
    X = np.column_stack([np.resize([0, 1, 2, 40], 12), np.resize([0, 1], 12)])
    with pytest.raises(irt.ResponseError) as info:
        irt.fit(X, "graded")
    message = str(info.value)
    # codes 3..39 are empty: the first eight are named and the rest counted
    assert "3, 4, 5, 6, 7, 8, 9, 10 and 29 more" in message


def test_the_category_limit_holds_for_items_built_from_parameters():
    limit = irt._checks.MAX_CATEGORIES
    ok = irt.IRTModel.from_parameters([1.0], [np.linspace(-2, 2, limit - 1)], model="graded")
    assert ok.bank.n_categories == (limit,)
    with pytest.raises(irt.ParameterError, match=f"{limit + 1} categories"):
        irt.IRTModel.from_parameters([1.0], [np.linspace(-2, 2, limit)], model="graded")


def test_item_derivatives_in_blocks_equal_the_whole_group(monkeypatch):
    # The M-step takes the derivatives of a group's items in blocks to bound
    # memory; a block of one item must give the same numbers as all at once.
    from korvane_irt import _engine
    from korvane_irt._bank import Group
    from korvane_irt.families import get_family

    rng = np.random.default_rng(3)
    fam = get_family("nominal")
    K, n = 4, 5
    nodes = np.linspace(-4, 4, 9)
    params = rng.normal(0.0, 0.7, (n, fam.n_params(K)))
    r = rng.uniform(0.0, 5.0, (n, K, nodes.size))
    group = Group(family=fam, n_cat=K, items=np.arange(n))
    whole = _engine._item_derivatives(group, params, r, nodes)
    monkeypatch.setattr(_engine, "_DERIVATIVE_BYTES", 1)
    blocks = _engine._item_derivatives(group, params, r, nodes)
    for a, b in zip(whole, blocks):
        np.testing.assert_array_equal(a, b)
