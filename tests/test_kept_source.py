"""Compiled wheels hold every module of the plain wheel: what Nuitka does not
compile (a submodule named tests, each package's __main__, a module with a
top-level `if __name__ == "__main__":` block, the modules listed in
[tool.kolvex] source) ships as source beside the native module, `python -m`
runs as with the plain wheel, and the stubs come with a py.typed marker."""

import subprocess
import sys
import sysconfig

import pytest

from conftest import make_venv, offline_pip_env, wheel_names, write_tree

SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")

PYPROJECT = """\
[build-system]
requires = ["kolvex[compile]"]
build-backend = "kolvex"
"""
LISTED = PYPROJECT + '\n[tool.kolvex]\nsource = ["runnable._in_process"]\n'

# No py.typed of its own.
RUNNABLE = {
    "src/runnable/__init__.py": '''\
        """Runs as a module."""

        __version__ = "1.0"

        from . import helper
        from .tests import is_even


        def explode() -> None:
            raise ValueError("boom")
        ''',
    "src/runnable/helper.py": 'def where() -> str:\n    return __file__\n\n\ndef explode() -> None:\n    raise ValueError("boom")\n',
    # A second top-level package, with no __main__ and so no loader beside it.
    "setup.cfg": "[metadata]\nname = runnable\n",
    "src/nomain/__init__.py": 'import os\n\n\ndef explode() -> None:\n    raise ValueError("boom")\n',
    "src/runnable/tests.py": "def is_even(x: int) -> bool:\n    return x % 2 == 0\n",
    "src/runnable/__main__.py": """\
        import sys

        from runnable import is_even

        print("main", __name__, __spec__.name, is_even(len(sys.argv)), *sys.argv[1:])
        """,
    "src/runnable/sub/__init__.py": "",
    # Run as `python -m runnable.sub.tool`; importing it runs nothing.
    "src/runnable/sub/tool.py": """\
        import sys


        def main() -> None:
            print("tool", __name__, __spec__.name, *sys.argv[1:])


        if __name__ == "__main__":
            main()
        """,
    # A main block below the top level of the module is no script's.
    "src/runnable/sub/quiet.py": 'def f() -> None:\n    if __name__ == "__main__":\n        print("no")\n',
    "src/runnable/sub/__main__.py": 'print("sub", __name__, __spec__.name)\n',
    "src/runnable/sub/tests/__init__.py": "X = 1\n",
    "src/runnable/sub/tests/deep.py": "Y = 2\n",
    "src/runnable/_in_process/__init__.py": "",
    # Run by path in a subprocess, as pyproject-hooks runs its own; a user
    # may call its typed function too. BOUNDS is a value stubgen cannot
    # write the type of.
    "src/runnable/_in_process/_in_process.py": """\
        import sys


        def scaled(x: int, factor: float) -> float:
            return x * factor


        BOUNDS = (scaled(1, 2.0), "wide")

        print("in process", __name__, *sys.argv[1:])
        """,
}


def run(cmd, cwd, env=None):
    proc = subprocess.run([str(c) for c in cmd], cwd=cwd, env=env, capture_output=True, text=True)
    if proc.returncode != 0:
        raise AssertionError(f"{cmd} exit {proc.returncode}\n{proc.stdout[-4000:]}\n{proc.stderr[-4000:]}")
    return proc.stdout


@pytest.fixture(scope="module")
def builds(compiling_build, wheelhouse, tmp_path_factory):
    """The project as python -m build makes it: compiled with its source list,
    then compiled without it (the same packages: the compile cache must not
    hand back the first build's module), and plain; each installed alone into
    an environment of its own. Maps the kind to (wheel, python, site-packages)."""
    base = tmp_path_factory.mktemp("runnable")
    env = offline_pip_env(wheelhouse)
    frontend = make_venv(base / "frontend")
    run([frontend, "-m", "pip", "install", "-q", "build"], base, env)
    result = {}
    for kind, pyproject, extra in [
        ("listed", LISTED, []),
        ("unlisted", PYPROJECT, []),
        ("plain", LISTED, ["--config-setting=--no-compile"]),
    ]:
        project = write_tree(base / kind, {**RUNNABLE, "pyproject.toml": pyproject})
        run([frontend, "-m", "build", "--wheel", "--outdir", project / "dist", *extra, project], project, env)
        [wheel] = (project / "dist").glob("*.whl")
        python = make_venv(base / f"venv-{kind}")
        run([python, "-m", "pip", "install", "-q", "--no-index", "--no-deps", wheel], base)
        [site] = (base / f"venv-{kind}").glob("lib/python*/site-packages")
        result[kind] = (wheel, python, site)
    return result


# stubgen's stubs of the compiled modules only: a module that ships as
# source is its own stub, and a type checker would take a .pyi beside it
# instead of it.
STUBS = [
    "nomain/__init__.pyi",
    "runnable/__init__.pyi",
    "runnable/helper.pyi",
    "runnable/sub/__init__.pyi",
    "runnable/sub/quiet.pyi",
]
IN_PROCESS_STUBS = ["runnable/_in_process/__init__.pyi", "runnable/_in_process/_in_process.pyi"]
SOURCES = [
    # Stands in for the native module, so that python -m finds a package:
    # compiled only, so that no source file answers for the native module's.
    "runnable/__init__.pyc",
    "runnable/__main__.py",
    "runnable/sub/__main__.py",
    "runnable/sub/tests/__init__.py",
    "runnable/sub/tests/deep.py",
    "runnable/sub/tool.py",
    "runnable/tests.py",
]
IN_PROCESS = ["runnable/_in_process/__init__.py", "runnable/_in_process/_in_process.py"]


@pytest.mark.parametrize(
    "kind, files",
    [("listed", SOURCES + IN_PROCESS), ("unlisted", SOURCES + IN_PROCESS_STUBS)],
)
def test_compiled_wheel_holds(builds, kind, files):
    wheel = builds[kind][0]
    assert wheel_names(wheel) == sorted(
        [f"runnable{SUFFIX}", "runnable/py.typed", f"nomain{SUFFIX}", "nomain/py.typed", *STUBS, *files]
    )


# Every module of the plain wheel, and where the compiled wheels take it from.
MODULES = [
    ("nomain", "compiled", "compiled"),
    ("runnable", "compiled", "compiled"),
    ("runnable.helper", "compiled", "compiled"),
    ("runnable.sub", "compiled", "compiled"),
    ("runnable.sub.quiet", "compiled", "compiled"),
    ("runnable.sub.tool", "source", "source"),
    ("runnable.tests", "source", "source"),
    ("runnable.sub.tests", "source", "source"),
    ("runnable.sub.tests.deep", "source", "source"),
    ("runnable._in_process", "source", "compiled"),
    ("runnable._in_process._in_process", "source", "compiled"),
]

KIND_OF = """
import importlib, sys
for name in sys.argv[1:]:
    module = importlib.import_module(name)
    loader = type(module.__loader__).__name__
    print(name, "compiled" if "nuitka" in loader else "source" if loader == "SourceFileLoader" else loader)
"""


def test_every_module_of_the_plain_wheel_imports(builds, tmp_path):
    plain = builds["plain"][0]
    modules = sorted(
        n[: -len(".py")].replace("/__init__", "").replace("/", ".")
        for n in wheel_names(plain)
        if n.endswith(".py") and not n.endswith("__main__.py")
    )
    assert modules == sorted(m[0] for m in MODULES)
    for kind, column in [("listed", 1), ("unlisted", 2), ("plain", None)]:
        out = run([builds[kind][1], "-c", KIND_OF, *modules], tmp_path).split("\n")
        expected = [f"{m[0]} {'source' if column is None else m[column]}" for m in sorted(MODULES)]
        # Importing _in_process._in_process runs its print.
        assert [line for line in out if line and not line.startswith("in process")] == expected, kind


@pytest.mark.parametrize(
    "args, expected",
    [
        (["-m", "runnable", "a", "b"], "main __main__ runnable.__main__ False a b\n"),
        (["-m", "runnable"], "main __main__ runnable.__main__ False\n"),
        (["-m", "runnable.sub"], "sub __main__ runnable.sub.__main__\n"),
        (["-m", "runnable.sub.tool", "x"], "tool __main__ runnable.sub.tool x\n"),
    ],
)
@pytest.mark.parametrize("kind", ["listed", "unlisted", "plain"])
def test_python_m_runs_as_with_the_plain_wheel(builds, tmp_path, kind, args, expected):
    assert run([builds[kind][1], *args], tmp_path) == expected


# The last frame of explode()'s traceback (its line as the traceback shows
# it) and what inspect.getsource gives for the function.
WHERE_IT_RAISED = """
import importlib, inspect, sys, traceback
module = importlib.import_module(sys.argv[1])
try:
    module.explode()
except ValueError as error:
    frame = traceback.extract_tb(error.__traceback__)[-1]
    print(frame.name, repr(frame.line or ""))
try:
    print(repr(inspect.getsource(module.explode)))
except OSError:
    print("OSError")
"""
SOURCE_OF_EXPLODE = repr('def explode() -> None:\n    raise ValueError("boom")\n')


@pytest.mark.parametrize(
    "module",
    [
        "runnable",  # a package with a __main__: the loader beside it
        "runnable.helper",  # a compiled submodule
        "nomain",  # a package with nothing beside it
    ],
)
@pytest.mark.parametrize("kind", ["listed", "plain"])
def test_a_traceback_shows_the_real_source_or_none(builds, tmp_path, kind, module):
    out = run([builds[kind][1], "-c", WHERE_IT_RAISED, module], tmp_path).splitlines()
    if kind == "plain":
        assert out == ["explode 'raise ValueError(\"boom\")'", SOURCE_OF_EXPLODE]
    else:
        # No other file's line stands in for the compiled function's source.
        assert out == ["explode ''", "OSError"]


@pytest.mark.parametrize("kind", ["listed", "plain"])
def test_listed_module_runs_by_path(builds, tmp_path, kind):
    _, python, site = builds[kind]
    script = site / "runnable" / "_in_process" / "_in_process.py"
    assert run([python, script, "x"], tmp_path) == "in process __main__ x\n"


def test_unlisted_module_is_compiled_in(builds):
    site = builds["unlisted"][2]
    assert not (site / "runnable" / "_in_process" / "_in_process.py").exists()


def mypy(python, code, tmp_path):
    """mypy's report on a user's file that imports the package installed for python."""
    use = tmp_path / "use.py"
    use.write_text(code)
    proc = subprocess.run(
        [sys.executable, "-m", "mypy", "--no-incremental", "--cache-dir", str(tmp_path / "cache"),
         "--python-executable", str(python), str(use)],
        cwd=tmp_path, capture_output=True, text=True,
    )
    assert "import-untyped" not in proc.stdout and "missing library stubs" not in proc.stdout, proc.stdout
    return proc.stdout


def test_type_checkers_read_the_stubs(builds, tmp_path):
    # mypy reads an installed package's stubs only beside a py.typed marker.
    out = mypy(builds["listed"][1], "import runnable.helper\n\nx: int = runnable.helper.where()\n", tmp_path)
    assert 'Incompatible types in assignment (expression has type "str", variable has type "int")' in out


# A user's file that uses the module the project keeps as source: its typed
# function, and a value whose type only the source gives (stubgen writes
# `BOUNDS: Incomplete`, which takes anything).
USES_KEPT = """\
from runnable._in_process import _in_process

a: int = _in_process.scaled("3", 2.0)
b: str = _in_process.BOUNDS[0]
reveal_type(_in_process.BOUNDS)
"""


def test_type_checkers_read_a_kept_module_as_its_source(builds, tmp_path):
    """The compiled wheel gives the kept module's types as its source does: mypy
    reads the .py, which no generated stub beside it hides."""
    out = mypy(builds["listed"][1], USES_KEPT, tmp_path)
    assert 'Argument 1 to "scaled" has incompatible type "str"; expected "int"' in out, out
    assert 'Incompatible types in assignment (expression has type "float", variable has type "int")' in out, out
    assert 'Incompatible types in assignment (expression has type "float", variable has type "str")' in out, out
    assert 'Revealed type is "tuple[float, str]"' in out, out


def test_nuitka_has_no_word_of_the_kept_modules(compiling_build, wheelhouse, tmp_path):
    """Nuitka never meets what kolvex keeps as source, so it does not warn that it
    may not include it; what the project's own option leaves out it still warns of."""
    env = offline_pip_env(wheelhouse)
    frontend = make_venv(tmp_path / "frontend")
    run([frontend, "-m", "pip", "install", "-q", "build"], tmp_path, env)
    files = {
        "src/quiet/__init__.py": '__version__ = "1.0"\n\n\ndef answer() -> int:\n    return 42\n',
        "src/quiet/__main__.py": "print('main')\n",
        "src/quiet/extra.py": "X = 1\n",
        "src/quiet/tests/__init__.py": "",
        "src/quiet/tests/data.json": "{}\n",
        "src/quiet/sub/__init__.py": "",
        "src/quiet/sub/tests.py": "Y = 2\n",
        "setup.cfg": "[options.package_data]\nquiet.tests = *.json\n",
        "pyproject.toml": PYPROJECT + '\n[tool.kolvex.nuitka]\nnofollow-import-to = "quiet.extra"\n',
    }
    project = write_tree(tmp_path / "quiet", files)
    proc = subprocess.run(
        [str(frontend), "-m", "build", "--wheel", "--outdir", str(project / "dist"), str(project)],
        cwd=project, env=env, capture_output=True, text=True,
    )
    assert proc.returncode == 0, proc.stdout[-4000:] + proc.stderr[-4000:]
    warned = [line for line in (proc.stdout + proc.stderr).splitlines() if "Not allowed to include module" in line]
    assert len(warned) == 1 and "Not allowed to include module 'quiet.extra'" in warned[0], warned
    [wheel] = (project / "dist").glob("*.whl")
    # Kept out of the compile's way, the kept modules and their data come back.
    assert {"quiet/__main__.py", "quiet/tests/__init__.py", "quiet/tests/data.json", "quiet/sub/tests.py"} <= set(
        wheel_names(wheel)
    )


def test_compile_step_is_followed_only_while_setup_runs(compiling_build, project, monkeypatch):
    # The kept modules go back after Nuitka's compile step, through the build
    # command's class, for the one setup() call; the cache's seam in the
    # compile step's namespace stays as it is meant to be.
    import kolvex.setup as ks
    from nuitka.distutils import DistutilsCommands as commands

    original = commands.build._build
    check_call = original.__globals__["check_call"]
    seen = []

    def record(**kw):
        seen.append((commands.build._build, original.__globals__["check_call"]))

    monkeypatch.setattr(ks, "setup", record)
    project({"src/pkg/__init__.py": "__version__ = '1.0'\n", "src/pkg/__main__.py": ""})
    ks.create()
    [(during, cached)] = seen
    assert during is not original and during.__name__ == "_build"
    assert cached is not check_call
    assert commands.build._build is original
    assert original.__globals__["check_call"] is check_call


# Entry points into modules of every fate: kept as source as __main__, for a
# main block, by the project's source list, inside a tests subpackage, and
# one compiled; as console scripts, a GUI script and a group of the project's own.
ENTRIES_PYPROJECT = """\
[build-system]
requires = ["kolvex[compile]"]
build-backend = "kolvex"

[project]
name = "entries"
dynamic = ["version"]

[project.scripts]
entries-main = "entries.__main__:main"
entries-cli = "entries.cli:main"
entries-listed = "entries.listed:main"
entries-tests = "entries.tests.tool:main"
entries-compiled = "entries.compiled:main"

[project.gui-scripts]
entries-gui = "entries.cli:main"

[project.entry-points."entries.plugins"]
plugin = "entries.__main__:main"

[tool.kolvex]
source = ["entries.listed"]
"""
SAYS = """\
def main() -> None:
    import sys

    loader = type(sys.modules[__name__].__loader__).__name__
    print({!r}, "compiled" if "nuitka" in loader else "source" if loader == "SourceFileLoader" else loader)
"""
ENTRIES = {
    "pyproject.toml": ENTRIES_PYPROJECT,
    "src/entries/__init__.py": '__version__ = "1.0"\n',
    "src/entries/__main__.py": SAYS.format("main") + '\n\nif __name__ == "__main__":\n    main()\n',
    "src/entries/cli.py": SAYS.format("cli") + '\n\nif __name__ == "__main__":\n    main()\n',
    "src/entries/listed.py": SAYS.format("listed"),
    "src/entries/tests/__init__.py": "",
    "src/entries/tests/tool.py": SAYS.format("tests"),
    "src/entries/compiled.py": SAYS.format("compiled"),
}


@pytest.fixture(scope="module")
def entries(compiling_build, wheelhouse, tmp_path_factory):
    """The project built compiled by python -m build and installed alone into
    a fresh environment: (the build's output, the environment's bin directory)."""
    base = tmp_path_factory.mktemp("entries")
    env = offline_pip_env(wheelhouse)
    frontend = make_venv(base / "frontend")
    run([frontend, "-m", "pip", "install", "-q", "build"], base, env)
    project = write_tree(base / "entries", ENTRIES)
    proc = subprocess.run(
        [str(frontend), "-m", "build", "--wheel", "--outdir", str(project / "dist"), str(project)],
        cwd=project, env=env, capture_output=True, text=True,
    )
    out = proc.stdout + proc.stderr
    assert proc.returncode == 0, out[-4000:]
    [wheel] = (project / "dist").glob("*.whl")
    assert f"entries{SUFFIX}" in wheel_names(wheel)
    python = make_venv(base / "venv")
    run([python, "-m", "pip", "install", "-q", "--no-index", "--no-deps", wheel], base)
    return out, python.parent


@pytest.mark.compile_heavy
@pytest.mark.parametrize(
    "script, expected",
    [
        ("entries-main", "main source"),
        ("entries-cli", "cli source"),
        ("entries-listed", "listed source"),
        ("entries-tests", "tests source"),
        ("entries-compiled", "compiled compiled"),
        ("entries-gui", "cli source"),
    ],
)
def test_every_script_runs_from_the_compiled_wheel(entries, tmp_path, script, expected):
    assert run([entries[1] / script], tmp_path) == expected + "\n"


@pytest.mark.compile_heavy
def test_an_entry_point_of_the_projects_own_group_loads(entries, tmp_path):
    code = "from importlib.metadata import entry_points\n[ep] = entry_points(group='entries.plugins')\nep.load()()\n"
    assert run([entries[1] / "python", "-c", code], tmp_path) == "main source\n"


@pytest.mark.compile_heavy
def test_entry_points_into_kept_modules_leave_nuitka_silent(entries):
    assert "Not allowed to include" not in entries[0]
