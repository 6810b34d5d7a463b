"""The hooks that write no wheel (the requirement hooks, build_sdist and
prepare_metadata_for_build_wheel) never reach Nuitka or stubgen, so a
compiling project's hook imports neither, and writes what a compiled build
writes: the same metadata as the compiled wheel's."""

import json
import tarfile
import zipfile
from pathlib import Path

import pytest

from conftest import run_python, write_tree

EPOCH = "1700000000"

PROJECT = {
    "pyproject.toml": "[tool.kolvex]\ncompile = true\n",
    "src/lightpkg/__init__.py": '"""Light hooks."""\n\n__version__ = "3.1"\n__author__ = "Hook Tester"\n',
    "src/lightpkg/core.py": "def f(x: int) -> int:\n    return x\n",
}

HOOK = """
import json, sys
import kolvex
hook, out = sys.argv[1], sys.argv[2]
result = getattr(kolvex, hook)(*([out] if hook in ("build_sdist", "build_wheel", "prepare_metadata_for_build_wheel") else []))
loaded = sorted({name.split(".")[0] for name in sys.modules} & {"nuitka", "mypy"})
print(json.dumps([result, loaded]))
"""


def hook(project, name, out):
    proc = run_python(HOOK, cwd=project, args=[name, str(out)], env={"SOURCE_DATE_EPOCH": EPOCH})
    return json.loads(proc.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize(
    "name",
    ["get_requires_for_build_sdist", "get_requires_for_build_wheel", "build_sdist",
     "prepare_metadata_for_build_wheel"],
)
def test_hook_without_a_wheel_imports_neither_nuitka_nor_mypy(compiling_build, tmp_path, name):
    project = write_tree(tmp_path / "light", PROJECT)
    out = tmp_path / "out"
    out.mkdir()
    result, loaded = hook(project, name, out)
    assert loaded == []
    if name.startswith("get_requires"):
        assert result == []
    elif name == "build_sdist":
        with tarfile.open(out / result) as tar:
            names = {m.name.split("/", 1)[1] for m in tar.getmembers() if "/" in m.name}
        assert {"PKG-INFO", "src/lightpkg/core.py", "src/lightpkg.egg-info/SOURCES.txt"} <= names
    else:
        assert (out / result / "METADATA").is_file()


def test_metadata_hook_agrees_with_the_compiled_wheel(compiling_build, tmp_path):
    project = write_tree(tmp_path / "light", PROJECT)
    meta = tmp_path / "meta"
    meta.mkdir()
    dist_info, _ = hook(project, "prepare_metadata_for_build_wheel", meta)
    wheel_dir = tmp_path / "wheel"
    wheel_dir.mkdir()
    wheel, loaded = hook(project, "build_wheel", wheel_dir)
    assert loaded == ["nuitka"]  # stubgen ran in a child
    with zipfile.ZipFile(wheel_dir / wheel) as z:
        assert "lightpkg/core.pyi" in z.namelist()
        assert z.read(f"{dist_info}/METADATA") == (meta / dist_info / "METADATA").read_bytes()


def test_create_after_a_hook_in_the_same_process_still_compiles(compiling_build, tmp_path):
    """setuptools leaves a hook's commands in sys.argv; a create() called on
    its own afterwards is not a hook's run and makes the compiling call."""
    project = write_tree(tmp_path / "light", PROJECT)
    out = run_python(
        """
        import sys
        import kolvex, kolvex.setup as ks
        kolvex.get_requires_for_build_sdist()
        print(sys.argv[1:])
        calls = []
        ks.setup = lambda **kw: calls.append(kw)
        ks.create()
        print(calls[0].get("build_with_nuitka"), list(calls[0]["cmdclass"]))
        """,
        cwd=project,
    ).stdout.strip().splitlines()
    assert out[-2:] == ["['egg_info']", "True ['build_py']"]
