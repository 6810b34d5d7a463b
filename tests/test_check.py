"""`kolvex check`: its place in the extension's frame, and the check itself on a
small project whose suite meets each known difference of a compiled wheel."""

import importlib
import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import kolvex
from conftest import run_python

Loader = type(kolvex.__loader__)
CONSOLE_SCRIPT = Path(sys.executable).parent / "kolvex"


def run(cmd, cwd, **kwargs):
    # A failing check keeps its work folder (made by tempfile): beside the project, in the test's folder.
    env = dict(os.environ, TMPDIR=str(Path(cwd).parent))
    return subprocess.run([str(c) for c in cmd], cwd=cwd, env=env, capture_output=True, text=True, **kwargs)


def test_importing_kolvex_leaves_the_check_unloaded():
    out = run_python(
        """
        import sys
        import kolvex
        before = set(sys.modules)
        import kolvex.check
        print("kolvex.check" in before, sorted(set(sys.modules) - before))
        """
    ).stdout.split(maxsplit=1)
    # The check imports what it uses only when it runs.
    assert out == ["False", "['kolvex.check']\n"]


def test_check_row_is_served_like_the_others():
    spec = Loader.find_spec("kolvex.check")
    assert spec.loader is Loader and spec.submodule_search_locations is None
    assert spec.origin == str(Path(kolvex.__file__).parent / "check.py")
    assert Loader.is_package("kolvex.check") is False
    check = importlib.import_module("kolvex.check")
    assert check.__loader__.name == "kolvex.check"
    assert check.__doc__ is None and callable(check.main)


@pytest.mark.parametrize("name", ["kolvex.build", "kolvex.setup", "kolvex.check"])
def test_get_code_of_a_row_runs_its_statements_in_a_module(name):
    # As runpy runs it: a module of another name, with the package of the row.
    out = run_python(
        f"""
        import sys, types
        import kolvex
        loader = type(kolvex.__loader__)
        code = loader.get_code({name!r})
        module = types.ModuleType("run_here")
        module.__loader__ = loader
        module.__package__ = "kolvex"
        sys.modules["run_here"] = module
        exec(code, module.__dict__)
        print(code.co_filename == loader.find_spec({name!r}).origin, loader.get_source({name!r}))
        print(sorted(n for n in ("default", "create", "main", "__version__") if n in vars(module)))
        """
    ).stdout.splitlines()
    assert out[0] == "True None"
    assert out[1] == {
        "kolvex.build": "['default']",
        "kolvex.setup": "['create']",
        "kolvex.check": "['main']",
    }[name]


def test_get_code_outside_the_table():
    with pytest.raises(ImportError, match="cannot handle 'json'"):
        Loader.get_code("json")
    with pytest.raises(ImportError):
        Loader.get_source("kolvex.nothing")
    # Only a module's own namespace can take a row's statements.
    with pytest.raises(TypeError, match="namespace of a module"):
        exec(Loader.get_code("kolvex.check"), {"__loader__": Loader, "__name__": "nowhere"})


@pytest.mark.parametrize(
    "cmd, status, stream, text",
    [
        ([CONSOLE_SCRIPT], 2, "stderr", "usage: kolvex check"),
        ([CONSOLE_SCRIPT, "--help"], 0, "stdout", "usage: kolvex check"),
        ([CONSOLE_SCRIPT, "check", "--help"], 0, "stdout", "usage: kolvex check"),
        ([CONSOLE_SCRIPT, "frob"], 2, "stderr", "unknown command 'frob'"),
        ([CONSOLE_SCRIPT, "check", "--frob"], 2, "stderr", "unknown argument '--frob'"),
        ([CONSOLE_SCRIPT, "check", "--json"], 2, "stderr", "--json needs a value"),
        ([sys.executable, "-m", "kolvex.check", "--help"], 0, "stdout", "python -m kolvex.check"),
        ([sys.executable, "-m", "kolvex.check"], 2, "stderr", "not a kolvex project"),
        ([sys.executable, "-m", "kolvex.build"], 0, "stdout", ""),
    ],
)
def test_command_lines(tmp_path, cmd, status, stream, text):
    proc = run(cmd, tmp_path)
    assert proc.returncode == status, proc.stderr
    assert text in getattr(proc, stream)


# A project whose suite meets each known difference of a compiled wheel once,
# with one test that passes in both and one that fails in both.
DIFFER = {
    "pyproject.toml": """\
        [build-system]
        requires = ["kolvex[compile]"]
        build-backend = "kolvex"

        [dependency-groups]
        test = ["pytest"]
        """,
    "src/differ/__init__.py": '''\
        """One of each difference a compiled wheel makes."""

        __version__ = "1.0"
        __author__ = "Test"


        def greet(name: str) -> str:
            """Say hello."""
            return f"hello {name}"


        def halve(n: int) -> int:
            assert n % 2 == 0, "odd"
            return n // 2
        ''',
    "src/differ/platform_check.py": """\
        import sys


        def is_windows() -> bool:
            return sys.platform == "win32"
        """,
    # Run as a script, with no main block that would keep it as source.
    "src/differ/_script.py": 'print("script ran")\n',
    "tests/test_differ.py": """\
        import subprocess
        import sys

        import pytest

        import differ
        from differ import platform_check


        def test_greet():
            assert differ.greet("x") == "hello x"


        def test_docstring():
            assert differ.greet.__doc__ == "Say hello."


        def test_assert_checks_the_argument():
            with pytest.raises(AssertionError):
                differ.halve(3)


        def test_patched_platform(monkeypatch):
            monkeypatch.setattr(sys, "platform", "win32")
            assert platform_check.is_windows()


        def test_run_as_module():
            proc = subprocess.run([sys.executable, "-m", "differ._script"], capture_output=True, text=True)
            assert proc.returncode == 0, proc.stderr
            assert proc.stdout == "script ran\\n"


        def test_fails_in_both():
            assert differ.greet("y") == "hi y"
        """,
}

KEPT = """
[tool.kolvex]
source = ["differ.platform_check", "differ._script"]

[tool.kolvex.nuitka]
python-flag = false
"""


@pytest.fixture
def differ(tmp_path):
    root = tmp_path / "differ"
    for name, text in DIFFER.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(textwrap.dedent(text))
    return root


@pytest.mark.compile_heavy
def test_check_names_each_compiled_only_failure_with_its_cause(differ):
    proc = run([CONSOLE_SCRIPT, "check", "--json", differ / "report.json"], differ)
    assert proc.returncode == 1, proc.stdout + proc.stderr
    report = json.loads((differ / "report.json").read_text())
    causes = {item["test"].rpartition("::")[2]: item for item in report["compiled_only"]}
    assert sorted(causes) == [
        "test_assert_checks_the_argument",
        "test_docstring",
        "test_patched_platform",
        "test_run_as_module",
    ]
    assert "removes assert statements" in causes["test_assert_checks_the_argument"]["cause"]
    assert 'python-flag = "no_docstrings"' in causes["test_assert_checks_the_argument"]["advice"]
    assert causes["test_docstring"]["message"] == "AssertionError: assert None == 'Say hello.'"
    assert "removes docstrings" in causes["test_docstring"]["cause"]
    assert "patches sys.platform" in causes["test_patched_platform"]["cause"]
    assert "[tool.kolvex] source" in causes["test_patched_platform"]["advice"]
    assert "differ._script, run with `python -m`" in causes["test_run_as_module"]["cause"]
    assert causes["test_run_as_module"]["advice"] == 'keep it as source: [tool.kolvex] source = ["differ._script"]'
    assert [item["test"].rpartition("::")[2] for item in report["failing_in_both"]] == ["test_fails_in_both"]
    # A small package: Nuitka compiles every module, and the report says of none that it is bytecode.
    assert report["bytecode"] == []
    assert "as bytecode" not in proc.stdout
    assert report["test_dependencies"] == "the dependency group 'test'"
    assert {kind: (run["passed"], run["failed"]) for kind, run in report["runs"].items()} == {
        "plain": (5, 1),
        "compiled": (1, 5),
    }
    assert report["exit_status"] == 1
    assert "Pass plain, fail compiled (4):" in proc.stdout
    assert "Fail in both, the suite's own (1):" in proc.stdout
    # Progress goes to stderr; the builds' own output only to their logs.
    assert "building the compiled wheel" in proc.stderr
    assert "running build_py" not in proc.stdout + proc.stderr
    # The source tree stays as it was.
    assert sorted(p.name for p in differ.iterdir()) == ["pyproject.toml", "report.json", "src", "tests"]


@pytest.mark.compile_heavy
def test_check_passes_once_the_differences_are_kept(differ):
    with (differ / "pyproject.toml").open("a") as pyproject:
        pyproject.write(KEPT)
    proc = run([sys.executable, "-m", "kolvex.check", "--", "-k", "not both"], differ)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "Every test that passes plain passes compiled." in proc.stdout
    assert "plain: 5 passed, 0 failed" in proc.stdout
    assert "compiled: 5 passed, 0 failed" in proc.stdout


def not_kolvex(root):
    path = root / "pyproject.toml"
    path.write_text(path.read_text().replace('"kolvex"\n', '"setuptools.build_meta"\n', 1))


def no_tests(root):
    (root / "tests" / "test_differ.py").unlink()
    (root / "tests").rmdir()


def empty_tests(root):
    (root / "tests" / "test_differ.py").rename(root / "tests" / "helpers.py")


def option_as_requirement(root):
    path = root / "pyproject.toml"
    path.write_text(path.read_text().replace('test = ["pytest"]', 'test = ["pytest", "--index-url=http://127.0.0.1:9/"]'))


def paths_outside(root):
    # testpaths that leave the project are not copied (nor written to).
    with (root / "pyproject.toml").open("a") as pyproject:
        pyproject.write('\n[tool.pytest.ini_options]\ntestpaths = ["../elsewhere", "/tmp"]\n')


def no_code(root):
    (root / "src" / "differ" / "__init__.py").write_text("this is not Python\n")


# No Nuitka: importlib.util.find_spec answers None for it.
WITHOUT_NUITKA = "import sys; sys.modules['nuitka'] = None; import kolvex.check; sys.exit(kolvex.check.main())"


@pytest.mark.parametrize(
    "change, args, message",
    [
        (not_kolvex, [], "not a kolvex project: the [build-system] of"),
        (no_tests, [], "no tests found:"),
        (paths_outside, [], "no tests found:"),
        (option_as_requirement, [], "holds '--index-url=http://127.0.0.1:9/', which is no requirement"),
        (None, ["-c", WITHOUT_NUITKA], "Nuitka is not installed in this environment, so there is no compiled wheel"),
        (no_code, [], "the plain wheel could not be built"),
        pytest.param(empty_tests, [], "no tests found: pytest collected none", marks=pytest.mark.compile_heavy),
        pytest.param(
            None,
            ["--with", "/nonexistent/helper-1.0-py3-none-any.whl"],
            "a test dependency cannot be installed",
            marks=pytest.mark.compile_heavy,
        ),
    ],
)
def test_check_errors_stop_with_status_2(differ, change, args, message):
    if change is not None:
        change(differ)
    if args[:1] == ["-c"]:
        cmd = [sys.executable, *args, "check"]
    else:
        cmd = [CONSOLE_SCRIPT, "check", *args]
    proc = run(cmd, differ)
    assert proc.returncode == 2, proc.stdout + proc.stderr
    assert message in proc.stderr
