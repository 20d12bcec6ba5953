"""Saved model files: what a hostile or damaged file gets (a ModelFileError naming the field), and how save writes."""

import copy
import dataclasses
import json
import os
import stat
import threading
import warnings

import numpy as np
import pytest

import korvane_irt as irt
from korvane_irt import bankfile
from korvane_irt.errors import ModelFileError, ParameterError


@pytest.fixture(scope="module")
def models(lsat, env):
    guttman = np.array([[0, 0, 0], [1, 0, 0], [1, 1, 0], [1, 1, 1]] * 10)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", irt.DataWarning)
        runaway = irt.fit(guttman, "2pl")
    return {
        "1pl": irt.fit(lsat, "1pl"),
        "2pl": irt.fit(lsat, "2pl"),
        "3pl": irt.fit(lsat, "3pl"),
        "2pl without SEs": irt.fit(lsat, "2pl", se=False),
        "2pl with flags": runaway,
        "2pl with priors": irt.fit(guttman, "2pl", priors="weak"),
        "graded": irt.fit(env, "graded"),
        "rsm": irt.fit(env, "rsm"),
        "mixed": irt.fit(env, ["graded", "gpcm", "graded", "pcm", "graded", "nominal"]),
        "rasch": irt.fit(lsat, "rasch"),
        "rasch pcm": irt.fit(env, "rasch"),
        "rasch rsm": irt.fit(env, "rsm", scale="rasch"),
        "known 3pl": irt.IRTModel.from_parameters([1.0, 1.4], [0.0, 0.5], [0.0, 0.25]),
        "known bank": irt.IRTModel.from_parameters(model=["graded", "2pl", "3pl"],
                                                   parameters=[[1.0, 1.0, -1.0], [1.2, 0.3], [0.8, 0.0, -1.5]],
                                                   categories=[[2, 3, 4], [0, 1], [0, 1]]),
    }


def _docs(models, tmp_path_factory):
    folder = tmp_path_factory.mktemp("docs")
    out = {}
    for name, model in models.items():
        path = folder / "m.json"
        model.save(path)
        out[name] = (path.read_text(encoding="utf-8"), json.loads(path.read_text(encoding="utf-8")))
    return out


@pytest.fixture(scope="module")
def saved(models, tmp_path_factory):
    return _docs(models, tmp_path_factory)


def _write(path, doc):
    path.write_text(json.dumps(doc), encoding="utf-8")
    return path


# ------------------------------------------------------------ what loads


@pytest.mark.parametrize("name", ["1pl", "3pl", "2pl without SEs", "2pl with flags", "2pl with priors", "graded",
                                  "rsm", "mixed", "rasch", "rasch pcm", "rasch rsm", "known 3pl", "known bank"])
def test_every_kind_of_model_comes_back_bit_for_bit(models, tmp_path, name):
    model = models[name]
    model.save(tmp_path / "m.json")
    back = irt.load_model(tmp_path / "m.json")
    for field in dataclasses.fields(model):
        a, b = getattr(model, field.name), getattr(back, field.name)
        if field.name == "bank":
            assert (a is None) == (b is None)
            if a is not None:
                assert (a.families, a.labels, a.item_names) == (b.families, b.labels, b.item_names)
                assert all(p.tobytes() == q.tobytes() for p, q in zip(a.params, b.params))
        elif isinstance(a, np.ndarray):
            assert a.tobytes() == b.tobytes() and a.shape == b.shape, field.name
        elif isinstance(a, tuple) and a and isinstance(a[0], np.ndarray):
            assert all(p.tobytes() == q.tobytes() for p, q in zip(a, b)), field.name
        else:
            assert a == b, field.name
    theta = np.linspace(-3, 3, 7)
    assert back.probability(theta).tobytes() == model.probability(theta).tobytes()
    assert back.summary() == model.summary()


@pytest.mark.parametrize("name, version", [("2pl", 1), ("graded", 1), ("rasch", 2), ("rasch rsm", 2)])
def test_only_the_rasch_form_needs_the_newer_format_version(saved, name, version):
    doc = saved[name][1]
    assert doc["format_version"] == version
    assert ("ability_sd" in doc) == (version == 2)


def test_a_file_without_a_fingerprint_loads_as_one_from_before_it_existed(models, saved, tmp_path):
    text, doc = saved["graded"]
    assert doc["data_fingerprint"] == models["graded"].data_fingerprint is not None
    del doc["data_fingerprint"]
    back = irt.load_model(_write(tmp_path / "old.json", doc))
    assert back.data_fingerprint is None and back.summary() == models["graded"].summary()


def test_brackets_and_quotes_inside_names_are_not_nesting(tmp_path):
    names = ["[" * 40 + '"{', "]]]}}} \\"]
    model = irt.IRTModel.from_parameters([1.0, 1.2], [0.0, 0.5], item_names=names)
    model.save(tmp_path / "m.json")
    assert irt.load_model(tmp_path / "m.json").item_names == tuple(names)


def test_lists_of_numbers_are_written_one_per_line(saved):
    text, doc = saved["graded"]
    lines = text.splitlines()
    # one line per covariance row, not one per number
    assert len(lines) < 120 and len(doc["covariance"]["matrix"]) == 18
    assert all(json.loads(line.strip().rstrip(",")) == row for line, row in
               zip([x for x in lines if x.startswith("   [")], doc["covariance"]["matrix"]))


# ------------------------------------------------------- what is refused


def _set(path, value):
    def change(doc):
        *head, last = path
        target = doc
        for key in head:
            target = target[key]
        if value is _DELETE:
            del target[last]
        else:
            target[last] = value(target[last]) if callable(value) else value
        return doc
    return change


_DELETE = object()

DICHOTOMOUS = [
    ("3pl", _set(["dichotomous", "guessing", 0], 1.5), r"dichotomous.guessing\[0\] is 1.5; a lower asymptote"),
    ("3pl", _set(["dichotomous", "guessing", 2], -0.5), r"dichotomous.guessing\[2\] is -0.5"),
    ("3pl", _set(["dichotomous", "guessing", 1], 1.0), r"dichotomous.guessing\[1\] is 1.0"),
    ("2pl", _set(["dichotomous", "guessing", 1], 0.1), "guessing must be 0 for every item of a 2PL"),
    ("1pl", _set(["dichotomous", "discrimination", 3], 1.5), "one common slope"),
    ("2pl", _set(["dichotomous", "difficulty", 0], "nan"), r"dichotomous.difficulty\[0\] must be a finite number"),
    ("2pl", _set(["dichotomous", "se_difficulty"], lambda v: v[:4]), "se_difficulty has 4 numbers, expected 5"),
    ("2pl", _set(["dichotomous", "se_guessing"], [0.1] * 5), "se_guessing must be null for a 2PL"),
    ("2pl", _set(["items", 1, "parameters", 1], lambda v: v + 0.5), r"items\[1\].parameters .* disagree"),
    ("2pl", _set(["items", 0, "model"], "1pl"), r"items\[0\].model is '1pl', but the model is a 2PL"),
    ("2pl", _set(["items", 0, "categories"], [1, 2]), r"items\[0\].categories must be \[0, 1\]"),
    ("2pl", _set(["items", 4, "se_irt", 1], 9.0), r"items\[4\].se_irt disagrees"),
    ("3pl", _set(["dichotomous"], _DELETE), "the field 'dichotomous' is missing"),
    ("graded", _set(["dichotomous"], {}), "dichotomous must be null for a 'graded' model"),
    ("rasch", _set(["dichotomous", "discrimination", 2], 1.2), "must be 1 for every item of the Rasch form"),
    ("rasch", _set(["dichotomous", "se_discrimination", 0], 0.1), "se_discrimination must be 0 in the Rasch form"),
    ("rasch", _set(["items", 0, "model"], "2pl"),
     r"items\[0\].model is '2pl', but the model is the Rasch form of 1pl items"),
    ("rasch", _set(["covariance", "names", 0], "a"), r"covariance.names\[0\] is 'a'; the model's parameter there is "
                                                     "'sigma'"),
    ("rasch", _set(["ability_sd"], -0.7), "ability_sd is -0.7; a standard deviation is positive"),
    ("rasch", _set(["ability_sd"], "inf"), "ability_sd must be a finite number"),
    ("rasch", _set(["se_ability_sd"], -0.1), "se_ability_sd is -0.1"),
    ("rasch", _set(["ability_sd"], _DELETE), "the field 'ability_sd' is missing"),
    ("rasch", _set(["format_version"], 1), "kind 'rasch' needs format version 2"),
    ("rasch pcm", _set(["items", 1, "parameters", 0], 1.3), r"items\[1\].parameters\[0\] is the slope, which the "
                                                            "Rasch form fixes at 1"),
    ("rasch pcm", _set(["items", 1, "model"], "gpcm"), r"items\[1\].model is 'gpcm'; the Rasch form holds"),
    ("rasch pcm", _set(["covariance", "names"], lambda v: v[1:]), "covariance.names lists"),
    ("graded", _set(["ability_sd"], 1.0), "'ability_sd' belongs to the Rasch form only"),
]

BANK = [
    (_set(["kind"], "xyz"), "kind 'xyz' is not one of"),
    (_set(["kind"], "gpcm"), r"items\[0\].model is 'graded', but kind 'gpcm'"),
    (_set(["items", 0, "categories"], [2**31 - 1, 2**31, 2**31 + 1]), r"categories\[1\] is 2,147,483,648"),
    (_set(["items", 0, "categories"], [-1, 0, 1]), r"categories\[0\] is -1; it must be from 0"),
    (_set(["items", 0, "categories"], [1, 3, 4]), "consecutive"),
    (_set(["items", 0, "categories"], [1, 2.0, 3]), r"categories\[1\] must be an integer"),
    (_set(["items", 2, "se_irt"], lambda v: v[:2]), r"items\[2\].se_irt has 2 numbers, expected 3"),
    (_set(["items", 2, "se", 0], -0.1), r"items\[2\].se\[0\] is a standard error, so it cannot be negative"),
    (_set(["items", 3, "se"], None), r"items\[3\].se is null while items\[0\].se is given"),
    (_set(["items", 1, "parameters"], lambda v: [v[0], v[2], v[1]]), "outside the 'graded' model's domain"),
    (_set(["items", 1, "name"], "LeadPetrol"), "'LeadPetrol' appears more than once"),
    (_set(["items", 1, "extra"], 1), r"the field items\[1\].'extra' is not part of the format"),
    (_set(["items", 5, "se_irt"], _DELETE), r"the field items\[5\].'se_irt' is missing"),
    (_set(["items"], []), "items must be a non-empty list"),
    (_set(["fit", "n_quadpts"], 10**9), "fit.n_quadpts is 1,000,000,000; it must be from 5 to 2,000"),
    (_set(["fit", "n_quadpts"], 3), "fit.n_quadpts is 3"),
    (_set(["fit", "flags"], lambda v: v[:5]), "fit.flags has 5 entries, expected one per item"),
    (_set(["fit", "aic"], lambda v: v - 10.0), "fit.aic is .*, but fit.loglik"),
    (_set(["fit", "n_persons"], 290), "fit.bic is .*, but fit.loglik"),
    (_set(["fit", "loglik"], 5.0), "at most 0"),
    (_set(["fit", "converged"], "yes"), "fit.converged must be true or false"),
    (_set(["fit", "n_iter"], 1.5), "fit.n_iter must be an integer"),
    (_set(["fit", "n_parameters"], 10**6), "fit.n_parameters is 1,000,000"),
    (_set(["fit", "guessing_prior"], [0.5, 17.0]), "guessing_prior"),
    (_set(["fit", "warnings"], [3]), "fit.warnings must be a list of strings"),
    (_set(["fit", "priors"], _DELETE), "the field fit.'priors' is missing"),
    (_set(["covariance", "names"], lambda v: v[1:]), "covariance.names lists 17 parameters; the model reports 18"),
    (_set(["covariance", "names"], lambda v: [v[1], v[0]] + v[2:]), r"covariance.names\[0\] is 'LeadPetrol:b1'"),
    (_set(["covariance", "matrix", 3], lambda v: v[:-1]), r"covariance.matrix\[3\] has 17 numbers, expected 18"),
    (_set(["covariance", "matrix", 0, 1], lambda v: v + 1.0), r"not symmetric: \[0\]\[1\]"),
    (_set(["covariance", "matrix", 2, 2], -1.0), r"covariance.matrix\[2\]\[2\] is a variance"),
    (_set(["data_fingerprint"], 5), "data_fingerprint must be a string or null"),
    (_set(["extra"], None), "the field 'extra' is not part of the format"),
    (_set(["format_version"], 99), "format version 99 is newer"),
    (_set(["format_version"], "1"), "format_version must be an integer"),
    (_set(["fit"], _DELETE), "the field 'fit' is missing"),
]


@pytest.mark.parametrize("name, change, message", DICHOTOMOUS, ids=[m for _, _, m in DICHOTOMOUS])
def test_dichotomous_files_that_disagree_with_themselves_are_refused(saved, tmp_path, name, change, message):
    doc = change(copy.deepcopy(saved[name][1]))
    with pytest.raises(ModelFileError, match=message):
        irt.load_model(_write(tmp_path / "bad.json", doc))


@pytest.mark.parametrize("change, message", BANK, ids=[m for _, m in BANK])
def test_bank_files_with_a_wrong_field_are_refused_naming_it(saved, tmp_path, change, message):
    doc = change(copy.deepcopy(saved["graded"][1]))
    path = _write(tmp_path / "bad.json", doc)
    with pytest.raises(ModelFileError, match=message) as info:
        irt.load_model(path)
    assert str(path) in str(info.value)


def test_more_categories_than_a_family_takes_are_refused(saved, tmp_path):
    top = irt.families.get_family("graded").max_categories
    doc = copy.deepcopy(saved["known bank"][1])
    doc["items"][0]["categories"] = list(range(top + 1))
    doc["items"][0]["parameters"] = [1.0] + list(np.linspace(3, -3, top))
    with pytest.raises(ModelFileError, match=rf"categories lists {top + 1} codes; the model 'graded' takes 2 to {top}"):
        irt.load_model(_write(tmp_path / "bad.json", doc))


def test_a_file_cut_anywhere_is_refused(saved, tmp_path):
    text = saved["known 3pl"][0]
    path = tmp_path / "cut.json"
    for end in range(len(text) - 1):
        path.write_text(text[:end], encoding="utf-8")
        with pytest.raises(ModelFileError):
            irt.load_model(path)
    path.write_text(text[:-1], encoding="utf-8")  # only the final newline gone: the whole model is there
    assert irt.load_model(path).summary() == irt.load_model(_write(tmp_path / "whole.json", saved["known 3pl"][1])
                                                            ).summary()


def test_a_cut_file_closed_by_hand_is_refused(saved, tmp_path):
    # the file cut after the fourth of six items and closed with the brackets it lacks
    text = saved["graded"][0]
    fifth = text.index('"name": "Chemicals"')
    cut = text[:text.rindex("}", 0, fifth) + 1] + "]}"
    assert len(json.loads(cut)["items"]) == 4
    with pytest.raises(ModelFileError, match="the field 'dichotomous' is missing"):
        irt.load_model(_write_text(tmp_path / "cut.json", cut))


def _write_text(path, text):
    path.write_text(text, encoding="utf-8")
    return path


@pytest.mark.parametrize("text, message", [
    ('{"format": "korvane-irt-model", "format_version": 1, "x": NaN}', "NaN is not JSON"),
    ('{"format": "korvane-irt-model", "format_version": 1, "x": -Infinity}', "-Infinity is not JSON"),
    ('{"format": "korvane-irt-model", "format_version": 1, "x": 1e400}', "beyond the float range"),
    ('{"format": "korvane-irt-model", "format": "korvane-irt-model"}', "'format' appears twice"),
    ("[" * 1000 + "]" * 1000, "nest 1,000 deep"),
    ('{"a": ' * 100_000, "nest 100,000 deep"),
    ('{"format": "korvane-irt-model", "format_version": 1, "items": ' + "[" * 5000 + "]" * 5000 + "}",
     "nest 5,001 deep"),
    ('{"format": "korvane-irt-model", "format_version": ' + "9" * 5000 + "}", "has 5,000 digits"),
    ("[1, 2]", "not a korvane_irt model file"),
], ids=["NaN", "-Infinity", "1e400", "repeated key", "deep list", "deep open objects", "deep field", "long integer",
        "a list"])
def test_json_the_format_does_not_write_is_refused(tmp_path, text, message):
    with pytest.raises(ModelFileError, match=message):
        irt.load_model(_write_text(tmp_path / "odd.json", text))


def test_the_number_of_items_has_a_limit(saved, tmp_path, monkeypatch):
    monkeypatch.setattr(bankfile, "MAX_ITEMS", 5)
    path = _write(tmp_path / "m.json", saved["graded"][1])
    with pytest.raises(ModelFileError, match="items lists 6 items, more than the 5"):
        irt.load_model(path)


def test_more_objects_than_items_allow_are_refused_before_parsing(tmp_path):
    many = bankfile.MAX_ITEMS + 5
    text = '{"format": "korvane-irt-model", "format_version": 1, "items": [' + ", ".join(["{}"] * many) + "]}"
    with pytest.raises(ModelFileError, match=f"holds {many + 1:,} JSON objects"):
        irt.load_model(_write_text(tmp_path / "many.json", text))


def test_a_file_of_more_values_than_memory_holds_is_refused_before_parsing(tmp_path, monkeypatch):
    monkeypatch.setattr(irt._checks, "available_memory", lambda: 200 << 20)
    text = '{"format": "korvane-irt-model", "format_version": 1, "x": [' + ",".join(["0"] * 2_000_000) + "]}"
    with pytest.raises(ModelFileError, match="parsing its 2,000,002 values would need about .* more than the"):
        irt.load_model(_write_text(tmp_path / "wide.json", text))


# ------------------------------------------------- only regular files are read


def test_a_file_beyond_the_size_limit_is_refused_unread(tmp_path):
    path = tmp_path / "huge.json"
    with open(path, "wb") as fh:
        fh.truncate(bankfile.MAX_FILE_BYTES + 1)  # sparse: nothing is written
    with pytest.raises(ModelFileError, match="1,024 MiB, more than a model file may"):
        irt.load_model(path)


def test_a_fifo_without_a_writer_is_refused_at_once(tmp_path):
    fifo = tmp_path / "pipe.json"
    os.mkfifo(fifo)
    caught = []
    worker = threading.Thread(target=lambda: caught.append(_error_of(irt.load_model, fifo)), daemon=True)
    worker.start()
    worker.join(20)
    if worker.is_alive():  # release the blocked open before failing
        os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
        pytest.fail("load_model blocked on a FIFO")
    assert isinstance(caught[0], ModelFileError) and "FIFO" in str(caught[0])


def _error_of(call, *args):
    try:
        call(*args)
    except Exception as exc:  # the test looks at what was raised
        return exc
    return None


@pytest.mark.parametrize("where, words", [("folder", "a folder"), ("/dev/zero", "a device"),
                                          ("missing", "cannot read the model file")])
def test_folders_devices_and_missing_files_are_refused(tmp_path, where, words):
    path = {"folder": tmp_path, "missing": tmp_path / "none.json"}.get(where, where)
    if where.startswith("/dev") and not os.path.exists(where):
        pytest.skip(f"{where} does not exist here")
    with pytest.raises(ModelFileError, match=words):
        irt.load_model(path)


# ------------------------------------------------------------ file names


@pytest.mark.parametrize("call, needs_dask", [
    (lambda m, p: irt.load_model(p), False),
    (lambda m, p: m.save(p), False),
    (lambda m, p: irt.distributed.read_responses(p), True),
    (lambda m, p: irt.distributed.read_responses([p]), True),
], ids=["load_model", "save", "read_responses", "read_responses list"])
def test_a_null_byte_in_a_file_name_is_a_parameter_error(models, tmp_path, call, needs_dask):
    if needs_dask:
        pytest.importorskip("dask.dataframe")
    with pytest.raises(ParameterError, match="null byte"):
        call(models["known 3pl"], str(tmp_path / "a\x00b.json"))


# ------------------------------------------------------------- how save writes


def _mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def _others(folder, *keep):
    return sorted(p.name for p in folder.iterdir() if p.name not in keep)


def test_a_new_file_is_private_whatever_the_umask(models, tmp_path):
    old = os.umask(0o022)
    try:
        models["known 3pl"].save(tmp_path / "new.json")
    finally:
        os.umask(old)
    assert _mode(tmp_path / "new.json") == 0o600 and _others(tmp_path, "new.json") == []


@pytest.mark.parametrize("mode", [0o600, 0o640, 0o644, 0o444])
def test_an_existing_file_keeps_its_exact_mode(models, tmp_path, mode):
    path = tmp_path / "bank.json"
    path.write_text("old")
    os.chmod(path, mode)
    models["2pl"].save(path)
    assert _mode(path) == mode
    assert irt.load_model(path).summary() == models["2pl"].summary()
    assert _others(tmp_path, "bank.json") == []


def test_save_writes_through_links_to_their_final_target(models, tmp_path):
    target = tmp_path / "real" / "bank.json"
    target.parent.mkdir()
    target.write_text("old")
    os.chmod(target, 0o640)
    first = tmp_path / "first.json"
    second = tmp_path / "second.json"
    first.symlink_to(target)
    second.symlink_to(first)  # a link to a link
    models["graded"].save(second)
    assert second.is_symlink() and first.is_symlink() and os.readlink(first) == str(target)
    assert _mode(target) == 0o640
    assert irt.load_model(target).summary() == models["graded"].summary()
    assert _others(target.parent, "bank.json") == []


def test_a_dangling_link_gets_its_target_created(models, tmp_path):
    link = tmp_path / "link.json"
    link.symlink_to(tmp_path / "made.json")
    models["known 3pl"].save(link)
    assert link.is_symlink() and _mode(tmp_path / "made.json") == 0o600
    assert irt.load_model(link).summary() == models["known 3pl"].summary()


@pytest.mark.parametrize("kind", ["fifo", "folder", "link to fifo"])
def test_save_refuses_anything_but_a_regular_file_and_leaves_it_alone(models, tmp_path, kind):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    target = {"fifo": fifo, "folder": tmp_path / "dir", "link to fifo": tmp_path / "link"}[kind]
    if kind == "folder":
        target.mkdir()
    if kind == "link to fifo":
        target.symlink_to(fifo)
    with pytest.raises(ModelFileError, match="not a regular file"):
        models["known 3pl"].save(target)
    assert stat.S_ISFIFO(os.stat(fifo).st_mode)
    assert _others(tmp_path, "pipe", "dir", "link") == []


def test_save_into_a_missing_folder_says_so(models, tmp_path):
    with pytest.raises(ModelFileError, match="check that the folder exists"):
        models["known 3pl"].save(tmp_path / "no" / "bank.json")


def test_an_interrupted_save_leaves_the_old_file_and_no_temporary(models, tmp_path, monkeypatch):
    path = tmp_path / "bank.json"
    models["known 3pl"].save(path)
    before = path.read_bytes()

    def interrupted(fd):
        raise KeyboardInterrupt

    monkeypatch.setattr(bankfile.os, "fsync", interrupted)
    with pytest.raises(KeyboardInterrupt):
        models["graded"].save(path)
    assert path.read_bytes() == before and _others(tmp_path, "bank.json") == []


def test_save_refuses_a_model_load_model_would_refuse(models, tmp_path):
    bad = dataclasses.replace(models["3pl"], guessing=np.full(5, 1.5))
    with pytest.raises(ParameterError, match=r"load_model would refuse the file: .*guessing\[0\] is 1.5"):
        bad.save(tmp_path / "bad.json")
    assert _others(tmp_path) == []


def test_save_refuses_a_file_larger_than_load_model_reads(models, tmp_path, monkeypatch):
    monkeypatch.setattr(bankfile, "MAX_FILE_BYTES", 1000)
    with pytest.raises(ModelFileError, match="more than load_model reads"):
        models["graded"].save(tmp_path / "big.json")
    assert _others(tmp_path) == []


# ------------------------------------------- banks from known parameters

_F = irt.IRTModel.from_parameters
_GRADED = [[1.0, 1.0, -1.0]]

BUILD_REFUSALS = [
    (lambda: _F(model="graded", parameters=_GRADED, categories=[[0.5, 1.5, 2.5]]), ParameterError,
     "categories must be integer codes, not 0.5"),
    (lambda: _F(model="graded", parameters=_GRADED, categories=[[-1, 0, 1]]), ParameterError,
     "the response code -1 is outside 0 to 2,147,483,647"),
    (lambda: _F(model="graded", parameters=_GRADED, categories=[[2**31 - 1, 2**31, 2**31 + 1]]), ParameterError,
     "the response code 2,147,483,648 is outside"),
    (lambda: _F(model="2pl", parameters=[[1.0, 0.0]], categories=[[False, True]]), ParameterError,
     "categories must be integer codes, not False"),
    (lambda: _F(model="2pl", parameters=[[1.0, 0.0]], categories=[[np.nan, 1]]), ParameterError,
     "categories must be integer codes, not nan"),
    (lambda: _F(model="graded", parameters=_GRADED, categories=[[[0, 1, 2]]]), ParameterError,
     r"categories must be integer codes, not \[0, 1, 2\]"),
    (lambda: _F(["x"], [[0.0]], model="2pl"), ParameterError, "discrimination must be numbers"),
    (lambda: _F([1.0], [[0.0, 1.0], [0.5]], model="graded"), ParameterError,
     "discrimination has 1 values for 2 items"),
    (lambda: _F([1.0, 1.0], [[0.0], [0.0]], [0.2], model="3pl"), ParameterError, "guessing has 1 values for 2 items"),
    (lambda: _F(model="2pl", parameters=[[1.0, 0.0], [1.0, 0.0]], item_names=["a", "a"]), ParameterError,
     "'a' is given twice"),
    (lambda: _F(model="2pl", parameters=[[1.0, 0.0], [1.0, 0.0]], item_names="ab"), irt.InputTypeError,
     "not the single string 'ab'"),
    (lambda: _F(model="2pl", parameters=[[[1.0, 0.0]]]), ParameterError, r"one flat sequence .* shape \(1, 2\)"),
    (lambda: _F([1.0], [[[0.0, 1.0]]], model="graded"), ParameterError, r"one flat sequence, not .* shape \(1, 2\)"),
    (lambda: _F(model="2pl", parameters={"a": [1.0, 0.0]}), irt.InputTypeError, "not dict"),
    (lambda: _F(model="graded", parameters=[np.r_[1.0, np.linspace(3, -3, 300)]]), ParameterError,
     "301 parameters do not fit the 'graded' model with 2 to"),
]


@pytest.mark.parametrize("call, error, message", BUILD_REFUSALS, ids=[m for _, _, m in BUILD_REFUSALS])
def test_known_parameters_of_the_wrong_kind_are_refused(call, error, message):
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no NumPy warning on the way
        with pytest.raises(error, match=message):
            call()


def test_whole_float_codes_are_codes_and_thresholds_convert_by_the_textbook_form():
    a, b = 1.5, np.array([-1.0, 0.25, 2.0])
    model = _F([a], [b], model="graded", categories=[[1.0, 2.0, 3.0, 4.0]])
    assert model.bank.labels == ((1, 2, 3, 4),) and all(type(c) is int for c in model.bank.labels[0])
    # graded: P(X >= k) = logistic(a theta + d_k) with d_k = -a b_k
    np.testing.assert_allclose(model.bank.params[0], np.r_[a, -a * b], rtol=1e-15)
