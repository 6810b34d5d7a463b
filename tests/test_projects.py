"""examples/typical, a project shaped like a typical library, through pip, build and uv.

Relative imports before __version__, a hand-written stub, a console script,
dependencies and extras in a [project] table; builds in the project directory
itself, one after another, as an author runs them.
"""

import subprocess
import sys
import sysconfig
import tarfile
import zipfile

import pytest

from conftest import EXAMPLES, copy_example, make_venv, offline_pip_env, wheel_metadata, wheel_names

SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")
TAG = "cp%d%d" % sys.version_info[:2]
OWN_STUBS = {
    name: (EXAMPLES / "typical" / "src" / name).read_bytes() for name in ("typical/__init__.pyi", "typical/_cmp.pyi")
}
# The wheel of a compiled build: the package as one native module, the
# project's own stub as written, stubgen's for the modules without one (and
# none for the tests package, compiled as well).
TYPICAL_COMPILED = sorted(
    [
        f"typical{SUFFIX}",
        f"tests{SUFFIX}",
        "typical/__init__.pyi",
        "typical/_cmp.pyi",
        "typical/_impl.pyi",
        "typical/cli.pyi",
        "typical/py.typed",
    ]
)
TYPICAL_PLAIN = [
    "tests/__init__.py",
    "tests/test_typical.py",
    "typical/__init__.py",
    "typical/__init__.pyi",
    "typical/_cmp.py",
    "typical/_cmp.pyi",
    "typical/_impl.py",
    "typical/cli.py",
    "typical/py.typed",
]


def run(cmd, cwd, env, check=True):
    proc = subprocess.run([str(c) for c in cmd], cwd=cwd, env=env, capture_output=True, text=True)
    if check and proc.returncode != 0:
        raise AssertionError(f"{cmd} exit {proc.returncode}\n{proc.stdout[-4000:]}\n{proc.stderr[-4000:]}")
    return proc


def writing_env(wheelhouse):
    """Offline pip settings, with bytecode writing on as on an author's machine."""
    env = offline_pip_env(wheelhouse)
    env.pop("PYTHONDONTWRITEBYTECODE", None)
    return env


@pytest.fixture(scope="session")
def tools(wheelhouse, tmp_path_factory):
    """A scratch environment with build and uv, and the offline settings."""
    base = tmp_path_factory.mktemp("tools")
    env = writing_env(wheelhouse)
    python = make_venv(base / "venv")
    run([python, "-m", "pip", "install", "-q", "build", "uv"], base, env)
    return python, env, wheelhouse


def left_behind(project):
    """What builds wrote into the project directory."""
    return sorted(
        str(p.relative_to(project))
        for p in project.rglob("*")
        if p.name in ("build", ".mypy_cache", "__pycache__") or p.name.endswith(".egg-info")
    )


def pip_wheel(tools, project, *extra, out="wheels"):
    python, env, _ = tools
    out = project.parent / out
    run([python, "-m", "pip", "wheel", "--no-deps", "-w", out, *extra, project], project, env)
    [wheel] = out.glob("*.whl")
    return wheel


@pytest.fixture(scope="session")
def pip_sequence(tools, tmp_path_factory):
    """pip wheel in one project directory: plain, then compiled after a module
    is deleted, then plain again; every wheel and what the tree held after each."""
    project = copy_example("typical", tmp_path_factory.mktemp("sequence"))
    leftover = project / "src" / "typical" / "leftover.py"
    leftover.write_text("GONE = False\n")
    wheels, trees = {}, {}
    wheels["plain"] = pip_wheel(tools, project, "--config-settings=--no-compile=", out="w1")
    trees["plain"] = left_behind(project)
    leftover.unlink()
    wheels["compiled"] = pip_wheel(tools, project, out="w2")
    trees["compiled"] = left_behind(project)
    wheels["plain again"] = pip_wheel(tools, project, "--config-settings=--no-compile=", out="w3")
    trees["plain again"] = left_behind(project)
    return wheels, trees


def installed(wheel, tmp_path, code, script_args=None):
    """Installs the wheel alone into a fresh venv; the output of code, and of
    the console script when script_args are given."""
    python = make_venv(tmp_path / "target")
    run([python, "-m", "pip", "install", "-q", "--no-index", "--no-deps", wheel], tmp_path, None)
    out = [run([python, "-c", code], tmp_path, None).stdout.split()]
    if script_args is not None:
        out.append(run([python.parent / "typical", *script_args], tmp_path, None).stdout.split())
    return out


IMPORT = (
    "import importlib.util; o = importlib.util.find_spec('typical').origin;"
    f"import typical; print(o.endswith({SUFFIX!r}), typical.__version__, typical.newest('2.0', '10.1'))"
)


def check_typical_metadata(wheel):
    meta = wheel_metadata(wheel)
    assert (meta["Name"], meta["Version"], meta["Author"], meta["Summary"]) == (
        "typical",
        "1.2.3",
        "Tia Typical",
        "Ranks version strings.",
    )
    assert meta.get_all("Requires-Dist") == ["packaging>=20", 'typing_extensions>=4; extra == "speed"']
    assert meta.get_all("Provides-Extra") == ["speed"]
    assert meta.get_all("Classifier") == ["Programming Language :: Python :: 3", "Typing :: Typed"]
    assert meta["License-Expression"] == "MIT"
    assert meta["Requires-Python"] == ">=3.11"
    assert meta["Description-Content-Type"] == "text/markdown"
    assert meta.get_payload().startswith("# typical\n")
    with zipfile.ZipFile(wheel) as z:
        [entry_points] = [n for n in z.namelist() if n.endswith(".dist-info/entry_points.txt")]
        assert z.read(entry_points).decode().split() == ["[console_scripts]", "typical", "=", "typical.cli:main"]


def own_stubs(wheel):
    with zipfile.ZipFile(wheel) as z:
        return {name: z.read(name) for name in OWN_STUBS}


def test_version_behind_relative_imports_reaches_every_wheel(pip_sequence):
    wheels, _ = pip_sequence
    assert wheels["plain"].name == "typical-1.2.3-py3-none-any.whl"
    assert wheels["compiled"].name.startswith(f"typical-1.2.3-{TAG}-{TAG}-")
    for wheel in wheels.values():
        check_typical_metadata(wheel)


def test_compiled_wheel_ships_the_projects_own_stub(pip_sequence):
    wheel = pip_sequence[0]["compiled"]
    # No top-level typical.pyi beside the package, nothing of the deleted module.
    assert wheel_names(wheel) == TYPICAL_COMPILED
    assert own_stubs(wheel) == OWN_STUBS
    with zipfile.ZipFile(wheel) as z:
        assert "def newest(*versions: str) -> str" in z.read("typical/_impl.pyi").decode()


def test_no_build_reaches_the_next(pip_sequence, tmp_path):
    wheels, _ = pip_sequence
    assert wheel_names(wheels["plain"]) == sorted(TYPICAL_PLAIN + ["typical/leftover.py"])
    # Neither the compiled module nor generated stubs of the build before.
    assert wheel_names(wheels["plain again"]) == TYPICAL_PLAIN
    assert wheels["plain again"].name.endswith("-py3-none-any.whl")
    # The module deleted after the first build is not compiled into the second.
    code = "import importlib.util; print(importlib.util.find_spec('typical.leftover'))"
    assert installed(wheels["compiled"], tmp_path, code) == [["None"]]


def test_builds_leave_the_source_tree_as_found(pip_sequence):
    _, trees = pip_sequence
    assert trees == {"plain": [], "compiled": [], "plain again": []}


def test_compiled_wheel_installs_with_its_script(pip_sequence, tmp_path):
    out = installed(pip_sequence[0]["compiled"], tmp_path, IMPORT, ["1.2", "1.10"])
    assert out == [["True", "1.2.3", "10.1"], ["typical", "1.2.3:", "1.10"]]


@pytest.fixture(scope="session")
def typical_by_build(tools, tmp_path_factory):
    """python -m build: the sdist, then the compiled wheel from it."""
    python, env, _ = tools
    project = copy_example("typical", tmp_path_factory.mktemp("typical-build"))
    run([python, "-m", "build", "--outdir", project.parent / "dist", project], project, env)
    return project


def test_build_sdist_and_compiled_wheel(typical_by_build, tmp_path):
    dist = typical_by_build.parent / "dist"
    [sdist] = dist.glob("*.tar.gz")
    [wheel] = dist.glob("*.whl")
    assert sdist.name == "typical-1.2.3.tar.gz"
    with tarfile.open(sdist) as tar:
        members = {m.name.split("/", 1)[1] for m in tar.getmembers() if "/" in m.name}
    assert {
        "pyproject.toml",
        "README.md",
        "PKG-INFO",
        "src/typical/__init__.py",
        "src/typical/_cmp.pyi",
        "src/typical.egg-info/PKG-INFO",
        "src/typical.egg-info/SOURCES.txt",
    } <= members
    assert wheel.name.startswith(f"typical-1.2.3-{TAG}-{TAG}-")
    assert wheel_names(wheel) == TYPICAL_COMPILED and own_stubs(wheel) == OWN_STUBS
    check_typical_metadata(wheel)
    assert left_behind(typical_by_build) == []
    assert installed(wheel, tmp_path, IMPORT, ["3.0", "2.9"]) == [
        ["True", "1.2.3", "10.1"],
        ["typical", "1.2.3:", "3.0"],
    ]


def test_build_plain_wheel(tools, tmp_path):
    python, env, _ = tools
    project = copy_example("typical", tmp_path)
    dist = tmp_path / "dist"
    run([python, "-m", "build", "--wheel", "-C--no-compile", "--outdir", dist, project], project, env)
    [wheel] = dist.glob("*.whl")
    assert wheel.name == "typical-1.2.3-py3-none-any.whl" and wheel_names(wheel) == TYPICAL_PLAIN
    assert left_behind(project) == []
    assert installed(wheel, tmp_path, IMPORT, ["0.1"]) == [["False", "1.2.3", "10.1"], ["typical", "1.2.3:", "0.1"]]


def uv_build(tools, project, *extra):
    python, env, wheelhouse = tools
    out = project.parent / "uv-dist"
    uv = python.parent / "uv"
    env = dict(env, UV_NO_CONFIG="1", UV_CACHE_DIR=str(project.parent / "uv-cache"))
    cmd = [uv, "build", "--wheel", "--offline", "--no-index", "--find-links", wheelhouse]
    run([*cmd, "--python", python, "--out-dir", out, *extra, project], project, env)
    [wheel] = out.glob("*.whl")
    return wheel


@pytest.mark.parametrize("compiled", [True, False], ids=["compiled", "plain"])
def test_uv_build(tools, tmp_path, compiled):
    project = copy_example("typical", tmp_path)
    wheel = uv_build(tools, project, *([] if compiled else ["-C--no-compile="]))
    if compiled:
        assert wheel.name.startswith(f"typical-1.2.3-{TAG}-{TAG}-")
        assert wheel_names(wheel) == TYPICAL_COMPILED and own_stubs(wheel) == OWN_STUBS
    else:
        assert wheel.name == "typical-1.2.3-py3-none-any.whl" and wheel_names(wheel) == TYPICAL_PLAIN
    check_typical_metadata(wheel)
    assert left_behind(project) == []
    assert installed(wheel, tmp_path, IMPORT, ["5", "4"]) == [
        [str(compiled), "1.2.3", "10.1"],
        ["typical", "1.2.3:", "5"],
    ]


def test_layout_note_reaches_the_user(tools, tmp_path):
    python, env, _ = tools
    project = tmp_path / "two"
    for package in ("first", "second"):
        (project / "src" / package).mkdir(parents=True)
        (project / "src" / package / "__init__.py").write_text("")
    (project / "pyproject.toml").write_text('[build-system]\nrequires = ["kolvex"]\nbuild-backend = "kolvex"\n')
    proc = run([python, "-m", "pip", "wheel", "--no-deps", "-w", tmp_path / "out", project], project, env, check=False)
    output = proc.stdout + proc.stderr
    assert proc.returncode != 0
    assert "ValueError: too many values to unpack (expected 1)" in output
    assert "kolvex found 2 top-level packages under src/: first, second" in output
