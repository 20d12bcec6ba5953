"""The build backend: scikit-build-core, with one build folder per Python
environment and a lock around each build.

scikit-build-core keeps its CMake build tree in ``build-dir``, where a
later install can reuse it.  With the folder named by the wheel tag alone,
every environment of the same Python version shared it: two installs from
one checkout at the same time (into two venvs, or a wheel build beside an
install) configured, compiled, linked and cleared the same tree at once,
and installs into two environments in turn rebuilt it for each other.  Here the folder is named by the environment too
(``build/<wheel tag>-<environment>-<hash of its path>``), so installs into
one environment reuse its tree, and a lock on the tree lets one build at a
time use it.  A ``build-dir`` given by ``-C build-dir=...`` or
``SKBUILD_BUILD_DIR`` is used as given, under the same lock.

pip builds each time in a new isolated environment, and scikit-build-core
clears the CMake cache and CMakeFiles/ (with every object file) of a tree
last configured from another scikit-build-core folder, since paths into the
old environment may linger in the cache.  This project's cache holds none:
scikit-build-core sets the interpreter, the make program and the prefix
paths again on every configure, and CMakeLists.txt copies the NumPy and
oneTBB headers into the tree (only those that changed).  So before a build,
the tree's record of the scikit-build-core folder is set to the current one
and the objects are kept; ninja then rebuilds what changed, which after an
install with other extras is nothing.
"""

from __future__ import annotations

import contextlib
import fcntl
import hashlib
import json
import os
import re
import sys
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import scikit_build_core.build as _scikit

# The hooks that neither configure nor build are scikit-build-core's own.
for _name in ("build_sdist", "get_requires_for_build_sdist", "get_requires_for_build_wheel",
              "get_requires_for_build_editable"):
    globals()[_name] = getattr(_scikit, _name)


def _environment() -> tuple[str, str]:
    """A readable name and a short hash of the environment that builds."""
    prefix = os.path.realpath(sys.prefix)
    name = re.sub(r"[^A-Za-z0-9._-]", "_", os.path.basename(prefix)) or "env"
    return name, hashlib.sha256(prefix.encode()).hexdigest()[:10]


def _settings(config_settings: dict[str, Any] | None) -> tuple[dict[str, Any], Path, bool]:
    """The config settings with this environment's build-dir, the lock file, and whether the tree is ours."""
    settings = dict(config_settings or {})
    name, digest = _environment()
    given = os.environ.get("SKBUILD_BUILD_DIR") or settings.get("skbuild.build-dir") or settings.get("build-dir")
    if not given:
        settings["build-dir"] = f"build/{{wheel_tag}}-{name}-{digest}"
        return settings, Path("build") / f".{name}-{digest}.lock", True
    return settings, Path(str(given).split("{", 1)[0] or ".").absolute() / ".korvane-build.lock", False


@contextlib.contextmanager
def _build(config_settings: dict[str, Any] | None) -> Iterator[dict[str, Any]]:
    """The settings of one build, under the lock of its tree, with the objects of the last build kept."""
    settings, lock, ours = _settings(config_settings)
    with _locked(lock):
        if ours:
            _keep_objects(*_environment())
        yield settings


def _keep_objects(name: str, digest: str) -> None:
    """Record the current scikit-build-core folder in this environment's build trees of this checkout."""
    import scikit_build_core

    here = str(Path(scikit_build_core.__file__).parent.resolve())
    for record in Path("build").glob(f"*-{name}-{digest}/.skbuild-info.json"):
        try:
            info = json.loads(record.read_text(encoding="utf-8"))
        except (OSError, ValueError):
            continue  # scikit-build-core clears a tree whose record it cannot read
        if not isinstance(info, dict) or info.get("source_dir") != str(Path.cwd().resolve()) \
                or info.get("skbuild_path") == here:
            continue
        info["skbuild_path"] = here
        temporary = record.with_name(record.name + ".tmp")
        temporary.write_text(json.dumps(info, indent=2), encoding="utf-8")
        os.replace(temporary, record)


@contextlib.contextmanager
def _locked(path: Path) -> Iterator[None]:
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "a+b") as handle:
        try:
            fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            print(f"korvane: another build in this environment holds {path}; waiting for it", file=sys.stderr,
                  flush=True)
            fcntl.flock(handle, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(handle, fcntl.LOCK_UN)


def build_wheel(wheel_directory: str, config_settings: dict[str, Any] | None = None,
                metadata_directory: str | None = None) -> str:
    with _build(config_settings) as settings:
        return _scikit.build_wheel(wheel_directory, settings, metadata_directory)


def build_editable(wheel_directory: str, config_settings: dict[str, Any] | None = None,
                   metadata_directory: str | None = None) -> str:
    with _build(config_settings) as settings:
        return _scikit.build_editable(wheel_directory, settings, metadata_directory)


def _metadata_hook(name: str) -> Callable[..., str]:
    hook = getattr(_scikit, name)

    def prepare(metadata_directory: str, config_settings: dict[str, Any] | None = None) -> str:
        return hook(metadata_directory, _settings(config_settings)[0])  # type: ignore[no-any-return]

    return prepare


# Defined only when scikit-build-core defines them (they are optional hooks).
for _name in ("prepare_metadata_for_build_wheel", "prepare_metadata_for_build_editable"):
    if hasattr(_scikit, _name):
        globals()[_name] = _metadata_hook(_name)
