"""Editable installs through real front ends: the sources run in place, so
an edit shows at the next import, even for a project that compiles its wheels."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import copy_example, make_venv, offline_pip_env


def uv_binary():
    found = shutil.which("uv", path=str(Path(sys.executable).parent))
    if found:
        return found
    try:
        from uv import find_uv_bin
    except ImportError:
        return None
    return find_uv_bin()


def run(cmd, cwd, env=None):
    proc = subprocess.run([str(c) for c in cmd], cwd=cwd, env=env, capture_output=True, text=True)
    if proc.returncode != 0:
        raise AssertionError(f"{cmd} exit {proc.returncode}\n{proc.stdout[-4000:]}\n{proc.stderr[-4000:]}")
    return proc.stdout


def pip_install(target, project, wheelhouse, tmp_path, *extra):
    env = offline_pip_env(wheelhouse)
    run([target, "-m", "pip", "install", "-q", *extra, "-e", project], tmp_path, env)


def uv_install(target, project, wheelhouse, tmp_path):
    uv = uv_binary()
    if uv is None:
        pytest.skip("uv is not installed")
    env = {k: v for k, v in os.environ.items() if not k.startswith(("UV_", "PIP_"))}
    env["UV_CACHE_DIR"] = str(tmp_path / "uv-cache")
    run(
        [uv, "pip", "install", "--no-config", "--offline", "--no-index", "--find-links", wheelhouse,
         "--python", target, "-e", project],
        tmp_path,
        env,
    )


PROBE = (
    "import importlib.util, tuned; print(importlib.util.find_spec('tuned').origin);"
    "print(getattr(tuned, 'edited', 'unedited'))"
)


@pytest.mark.parametrize(
    "install",
    [
        pytest.param(pip_install, id="pip"),
        # The config setting asks for a compiled build; an editable one never is.
        pytest.param(lambda *a: pip_install(*a, "--config-settings=--compile="), id="pip --compile"),
        pytest.param(uv_install, id="uv"),
    ],
)
def test_editable_install_sees_source_edits(wheelhouse, tmp_path, install):
    # examples/tuned compiles its wheels and has TOML 1.0 tables.
    project = copy_example("tuned", tmp_path)
    target = make_venv(tmp_path / "target")
    install(target, project, wheelhouse, tmp_path)

    source = project / "src" / "tuned" / "__init__.py"
    origin, edited = run([target, "-c", PROBE], tmp_path).split()
    assert (Path(origin), edited) == (source, "unedited")

    source.write_text(source.read_text() + '\nedited = "edited"\n')
    origin, edited = run([target, "-c", PROBE], tmp_path).split()
    assert (Path(origin), edited) == (source, "edited")
    # The source runs as it is, asserts included.
    out = run([target, "-c", "import tuned\ntry: tuned.positive(-1)\nexcept AssertionError: print('kept')"], tmp_path)
    assert out.split() == ["kept"]
