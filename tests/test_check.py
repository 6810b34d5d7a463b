"""`kolvex check`: its place in the extension's frame, and the check itself on a
small project whose suite meets each known difference of a compiled wheel."""

import importlib
import json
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
    return subprocess.run([str(c) for c in cmd], cwd=cwd, capture_output=True, text=True, **kwargs)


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
