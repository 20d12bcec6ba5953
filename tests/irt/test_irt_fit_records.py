"""What a fit records about its data (the fingerprint), how it treats its options, and how results print."""

import hashlib
import warnings

import numpy as np
import pytest

import korvane_irt as irt
from korvane_irt import ParameterError
from korvane_irt._fingerprint import Fingerprint, data_fingerprint


def reference_digest(codes, names):
    """The documented layout, written out: tag, shape, named items, int64 codes with missing as -1."""
    codes = np.asarray(codes, dtype=np.float64)
    h = hashlib.sha256(b"korvane-responses-v1\x00")
    h.update(np.array(codes.shape, dtype="<i8").tobytes())
    for name in names:
        raw = name.encode("utf-8")
        h.update(np.array([len(raw)], dtype="<i8").tobytes())
        h.update(raw)
    filled = np.where(np.isnan(codes) | (codes < 0), -1, codes).astype("<i8")
    for row in filled:
        for value in row:
            h.update(int(value).to_bytes(8, "little", signed=True))
    return h.hexdigest()


@pytest.fixture(scope="module")
def polytomous():
    """Codes 1..3 on three items, with a few missing answers (NaN)."""
    rng = np.random.default_rng(4)
    theta = rng.standard_normal(300)
    X = (1 + (theta[:, None] + rng.standard_normal((300, 3)) > [-0.5, 0.0, 0.4]).astype(float)
         + (theta[:, None] + rng.standard_normal((300, 3)) > 0.8)).astype(float)
    X[rng.random(X.shape) < 0.05] = np.nan
    return X


def test_fingerprint_follows_the_documented_layout(polytomous):
    names = ["q1", "q2", "q3"]
    m = irt.fit(polytomous, "graded", item_names=names, se=False)
    assert m.data_fingerprint == reference_digest(polytomous, names)


@pytest.mark.parametrize("model, options", [
    ("2pl", {}), ("1pl", {}), ("3pl", {}), ("2pl", {"priors": "weak"}), ("2pl", {"equal_slopes": True}),
    ("graded", {}), (["2pl", "graded", "3pl", "gpcm", "1pl"], {}),
])
def test_every_fitting_path_records_the_same_fingerprint_of_the_same_data(model, options):
    data = irt.datasets.load_lsat6()
    X, names = data.matrix, data.item_names
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", irt.DataWarning)
        m = irt.fit(data, model, se=False, **options)
    assert m.data_fingerprint == reference_digest(X, names)


def _changed(X, how):
    Y = X.copy()
    if how == "one answer":
        Y[7, 2] = 1 - Y[7, 2]
    elif how == "two rows swapped":
        i = int(np.flatnonzero(np.any(Y[0] != Y, axis=1))[0])
        Y[[0, i]] = Y[[i, 0]]
    elif how == "missing instead of 0":
        Y[np.flatnonzero(Y[:, 0] == 0)[0], 0] = np.nan
    elif how == "a person fewer":
        Y = Y[1:]
    return Y


@pytest.mark.parametrize("how", ["one answer", "two rows swapped", "missing instead of 0", "a person fewer"])
def test_a_change_of_the_data_changes_the_fingerprint(how):
    X = irt.datasets.load_lsat6().matrix.astype(np.float64)
    base = irt.fit(X, "2pl", se=False).data_fingerprint
    assert irt.fit(_changed(X, how), "2pl", se=False).data_fingerprint != base


def test_fingerprint_sees_item_names_and_treats_every_missing_code_alike():
    X = irt.datasets.load_lsat6().matrix.astype(np.float64)
    X[:5, 1] = np.nan
    nine = np.where(np.isnan(X), 9, X)
    a = irt.fit(X, "2pl", se=False).data_fingerprint
    assert irt.fit(nine, "2pl", missing=9, se=False).data_fingerprint == a
    assert irt.fit(X, "2pl", se=False, item_names=list("abcde")).data_fingerprint != a


def test_known_parameters_have_no_fingerprint():
    assert irt.IRTModel.from_parameters([1.0, 1.2], [0.0, 0.5]).data_fingerprint is None
    assert irt.IRTModel.from_parameters([1.0], [[-0.5, 0.5]], model="graded").data_fingerprint is None


@pytest.mark.parametrize("cuts", [[0, 300], [0, 1, 2, 299, 300], [0, 150, 151, 300]])
def test_fingerprint_by_blocks_equals_the_whole(polytomous, cuts):
    X = np.where(np.isnan(polytomous), -1, polytomous).astype(np.int32)
    fp = Fingerprint(X.shape[0], ["a", "b", "c"])
    for lo, hi in zip(cuts[:-1], cuts[1:]):
        fp.update(X[lo:hi])
    assert fp.hexdigest() == data_fingerprint(X, ["a", "b", "c"])
    short = Fingerprint(X.shape[0], ["a", "b", "c"])
    short.update(X[:10])
    with pytest.raises(ValueError, match="10 rows of 300"):
        short.hexdigest()
