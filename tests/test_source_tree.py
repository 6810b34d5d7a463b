"""A build leaves the source tree as it was: what setuptools writes (the
egg-info included) goes under the build's own directory, so builds of one
tree at once do not break each other. Real `python -m build` runs."""

import hashlib
import os
import subprocess
import sys
import tarfile
import zipfile
from pathlib import Path

import pytest

from conftest import write_tree

EPOCH = "1700000000"


def project_files(compiled):
    return {
        "pyproject.toml": (
            '[build-system]\nrequires = ["kolvex"]\nbuild-backend = "kolvex"\n\n'
            f"[tool.kolvex]\ncompile = {'true' if compiled else 'false'}\n"
        ),
        "README.md": "The tree project.\n",
        "src/treepkg/__init__.py": '"""A package for the tree tests."""\n\n__version__ = "2.0"\n__author__ = "Tree Tester"\n',
        "src/treepkg/py.typed": "",
        "src/treepkg/core.py": "def half(x: float) -> float:\n    return x / 2\n",
        "src/treepkg/sub/__init__.py": "",
        "src/treepkg/sub/leaf.py": "LEAF = 1\n",
    }


def checksums(tree):
    """Every entry below tree with its kind and content digest."""
    found = {}
    for path in sorted(Path(tree).rglob("*")):
        kind = "dir" if path.is_dir() else hashlib.sha256(path.read_bytes()).hexdigest()
        found[str(path.relative_to(tree))] = (kind, path.stat().st_mode)
    return found


def python_build(project, dist, *, wait=True):
    env = {**os.environ, "SOURCE_DATE_EPOCH": EPOCH, "PYTHONDONTWRITEBYTECODE": "1"}
    proc = subprocess.Popen(
        [sys.executable, "-m", "build", "--no-isolation", "--outdir", str(dist), str(project)],
        cwd=project, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )
    return finish(proc) if wait else proc


def finish(proc):
    out, err = proc.communicate()
    assert proc.returncode == 0, out[-4000:] + err[-8000:]
    return out


def sdist_members(sdist):
    with tarfile.open(sdist) as tar:
        return {m.name.split("/", 1)[1]: tar.extractfile(m).read() if m.isfile() else None
                for m in tar.getmembers() if "/" in m.name}


@pytest.mark.parametrize("compiled", [False, pytest.param(True, marks=pytest.mark.compile_heavy)], ids=["plain", "compiled"])
def test_build_leaves_the_tree_as_it_was(request, tmp_path, compiled):
    if compiled:
        request.getfixturevalue("compiling_build")
    project = write_tree(tmp_path / "tree", project_files(compiled))
    before = checksums(project)
    python_build(project, tmp_path / "dist")
    assert checksums(project) == before
    [sdist] = (tmp_path / "dist").glob("*.tar.gz")
    members = sdist_members(sdist)
    # The sdist holds the egg-info where setuptools puts it beside the
    # sources, and its SOURCES.txt names what the sdist holds, itself included.
    egg = "src/treepkg.egg-info/"
    assert {"PKG-INFO", egg + "PKG-INFO", egg + "SOURCES.txt", egg + "top_level.txt",
            egg + "dependency_links.txt"} <= set(members)
    listed = members[egg + "SOURCES.txt"].decode().splitlines()
    files = [name for name, data in members.items() if data is not None]
    assert sorted(listed) == sorted(n for n in files if n not in ("PKG-INFO", "setup.cfg"))
    assert listed == [os.path.join(*pair) for pair in sorted(map(os.path.split, listed))]
    assert members[egg + "PKG-INFO"] == members["PKG-INFO"]
    assert b"Version: 2.0" in members["PKG-INFO"]
    [wheel] = (tmp_path / "dist").glob("*.whl")
    with zipfile.ZipFile(wheel) as z:
        names = z.namelist()
    assert ("treepkg/core.pyi" in names) == compiled
    assert ("treepkg/core.py" in names) != compiled


def test_four_builds_of_one_tree_at_once(tmp_path):
    project = write_tree(tmp_path / "tree", project_files(False))
    before = checksums(project)
    serial = tmp_path / "serial"
    python_build(project, serial)
    procs = [python_build(project, tmp_path / f"dist-{i}", wait=False) for i in range(4)]
    for proc in procs:
        finish(proc)
    assert checksums(project) == before
    for i in range(4):
        for built in (tmp_path / f"dist-{i}").iterdir():
            made = built.read_bytes()
            if built.suffix == ".whl":
                assert made == (serial / built.name).read_bytes()
            else:
                assert sdist_members(built) == sdist_members(serial / built.name)
